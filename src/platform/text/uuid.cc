/*
 * Turns the hyphenated 36-character text form of a UUID into 16 bytes in the order written,
 * refusing the whole text at the first character that does not fit.
 */
#include "platform/text/uuid.h"

#include <cstddef>

namespace ulmik::text {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

std::optional<Uuid> parseUuid(std::string_view text) {
  constexpr std::size_t textLength = 36;
  if (text.size() != textLength) {
    return std::nullopt;
  }
  Uuid uuid{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < textLength;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') {
        return std::nullopt;
      }
      ++i;
      continue;
    }
    const int high = hexValue(text[i]);
    // Each group has an even number of digits, so a pair starts at index 34 at the latest and i +
    // 1 stays in range.
    const int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    uuid[byte++] = static_cast<std::uint8_t>(high * 16 + low);
    i += 2;
  }
  return uuid;
}

}  // namespace ulmik::text
