// The single gate in front of every run request.
#pragma once

#include <string_view>

#include "policy/arguments.h"

namespace ulmik::policy {

inline constexpr std::string_view cpuctlPath = "/usr/bin/cpuctl";
inline constexpr std::string_view diskutilPath = "/usr/sbin/diskutil";
inline constexpr std::string_view shellPath = "/bin/sh";

// True when the request may run: the standardised path is one of the two
// tools and its arguments follow that tool's grammar, or it is the shell
// running a chain of cpuctl commands. A pure decision that gives no reason.
bool isCommandAllowed(std::string_view executablePath, Arguments arguments);

// The same decision with an explicit current directory for relative paths.
bool isCommandAllowed(std::string_view executablePath, Arguments arguments, std::string_view currentDirectory);

}  // namespace ulmik::policy
