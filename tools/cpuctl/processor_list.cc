/*
 * Parses the kernel's processor lists strictly and answers membership questions about them.
 * Parsing cuts off one comma-separated item at a time and gives up on the first bad one, so no
 * partial list gets out. Ranges stay in the order of the text, neither sorted nor merged.
 */
#include "cpuctl/processor_list.h"

#include <algorithm>
#include <cstdint>

namespace ulmik::cpuctl {
namespace {

// Far above any kernel's processor limit; keeps the sums below in range.
constexpr std::uint64_t numberLimit = std::uint64_t{1} << 31;

// Digits only: the kernel writes neither signs nor white space inside a list.
std::optional<unsigned> readNumber(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit: value stays below 2^31 before the next multiplication, so the
    // 64-bit sum cannot overflow however long the text is.
    if (value >= numberLimit) {
      return std::nullopt;
    }
  }
  return static_cast<unsigned>(value);
}

}  // namespace

std::optional<ProcessorList> ProcessorList::parse(std::string_view text) {
  if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  ProcessorList list;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // For "0-3," the rest is now empty and the loop would end as if the list were complete.
    if (comma != std::string_view::npos && text.empty()) {
      return std::nullopt;  // a trailing comma
    }
    const std::size_t dash = item.find('-');
    const std::optional<unsigned> first = readNumber(item.substr(0, dash));
    // A lone "6" becomes the range 6 to 6. In "1-2-3" the second part is "2-3", whose dash
    // readNumber refuses.
    const std::optional<unsigned> last = dash == std::string_view::npos ? first : readNumber(item.substr(dash + 1));
    if (!first || !last || *last < *first) {
      return std::nullopt;
    }
    list.ranges_.push_back({*first, *last});
  }
  return list;
}

bool ProcessorList::contains(unsigned processor) const {
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const ProcessorRange& range) { return range.first <= processor && processor <= range.last; });
}

}  // namespace ulmik::cpuctl
