// The process's current directory, against which relative paths are read.
#pragma once

#include <optional>
#include <string>

namespace ulmik::process {

// The absolute current directory, or nothing when it cannot be read
// (removed, or longer than the system allows).
std::optional<std::string> currentDirectory();

}  // namespace ulmik::process
