// The tools a request may run, by canonical path, and each one's command
// table: cpuctl's own verbs, diskutil's verb families.
#pragma once

#include <optional>
#include <string_view>

#include "fields/arguments.h"

namespace ulmik::verbs {

inline constexpr std::string_view cpuctlPath = "/usr/bin/cpuctl";
inline constexpr std::string_view diskutilPath = "/usr/sbin/diskutil";

// The tool whose canonical path `path` is, as a view of the constant above;
// nothing for any other path.
std::optional<std::string_view> toolAt(std::string_view path);

// `toolPath` is a canonical tool path; any other path is refused.
bool isAllowedToolCommand(std::string_view toolPath, fields::Arguments arguments);

}  // namespace ulmik::verbs
