// The processors as the kernel shows them in sysfs: the `present` and
// `online` lists, and each processor's `cpuN/online` switch.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ulmik::cpuctl {

// Fixed: cpuctl runs as root through the helper, so nothing the caller
// chooses (an environment variable, an option) may move what it writes.
inline constexpr std::string_view processorRoot = "/sys/devices/system/cpu";

struct ProcessorState {
  unsigned number = 0;
  bool online = false;
};

class ProcessorDirectory {
 public:
  explicit ProcessorDirectory(std::string_view root) : root_(root) {}

  // Every present processor in ascending order with its state, or nothing
  // with `error` saying which file could not be read and why.
  std::optional<std::vector<ProcessorState>> states(std::string& error) const;

  // Takes `processor` offline or brings it online. Empty on success (also
  // when it already is in that state), else why not: it is not present,
  // it is processor 0 (never taken offline), it has no online switch, or
  // the kernel refused the write.
  [[nodiscard]] std::string setOnline(unsigned processor, bool online) const;

 private:
  [[nodiscard]] std::string path(std::string_view name) const;

  std::string root_;
};

}  // namespace ulmik::cpuctl
