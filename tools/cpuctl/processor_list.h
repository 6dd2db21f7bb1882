// The kernel's processor lists (sysfs `present`, `online`, ...): numbers and
// ranges joined by commas, "0-3,6,8-9", ending in a newline; empty when no
// processor is in the list.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace ulmik::cpuctl {

struct ProcessorRange {
  unsigned first = 0;
  unsigned last = 0;  // inclusive
};

class ProcessorList {
 public:
  // The list `text` holds, or nothing when it is not one (a stray
  // character, a range that runs backwards, a number past 2^31): a file
  // that does not read as the kernel writes it is not guessed at.
  static std::optional<ProcessorList> parse(std::string_view text);

  [[nodiscard]] bool contains(unsigned processor) const;
  // In the kernel's order (ascending).
  [[nodiscard]] const std::vector<ProcessorRange>& ranges() const { return ranges_; }

 private:
  std::vector<ProcessorRange> ranges_;
};

}  // namespace ulmik::cpuctl
