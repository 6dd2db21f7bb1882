/*
 * Reads a signed decimal number digit by digit, giving nothing on a stray character or an
 * overflow; the range check is built on that reader and refuses whatever it refuses.
 */
#include "fields/decimal_integer.h"

namespace ulmik::fields {

std::optional<std::int64_t> readDecimalInteger(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  const bool negative = text.front() == '-';
  if (negative || text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) {
      return std::nullopt;
    }
  }
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const int digit = c - '0';
    // A negative number is built by subtracting, since its range reaches one further:
    // -9223372036854775808 is read, while 9223372036854775808 overflows and gives nothing.
    if (__builtin_mul_overflow(value, 10, &value) ||
        (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value))) {
      return std::nullopt;
    }
  }
  return value;
}

bool isDecimalBelow(std::string_view text, std::uint64_t limit) {
  const std::optional<std::int64_t> value = readDecimalInteger(text);
  return value && static_cast<std::uint64_t>(*value) < limit;
}

}  // namespace ulmik::fields
