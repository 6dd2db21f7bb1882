// The process's current directory, against which relative paths are read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ulmik::process {

// The absolute current directory, or nothing when it cannot be read
// (removed, or longer than the system allows).
std::optional<std::string> currentDirectory();

// The directory `path` is read against: the current directory for a
// relative path, "/" for an absolute one (where it is not consulted);
// nothing when a relative path's directory cannot be read.
std::optional<std::string> directoryForReading(std::string_view path);

}  // namespace ulmik::process
