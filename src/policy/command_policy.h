// The single gate in front of every run request.
#pragma once

#include <optional>
#include <string_view>

#include "policy/arguments.h"

namespace ulmik::policy {

inline constexpr std::string_view cpuctlPath = "/usr/bin/cpuctl";
inline constexpr std::string_view diskutilPath = "/usr/sbin/diskutil";
inline constexpr std::string_view shellPath = "/bin/sh";

// The executable a request may run, judged against `currentDirectory` for a
// relative path: one of the two tools when the standardised path names it
// (a leading "/private" dropped) and its arguments follow that tool's
// grammar, or the shell running a chain of cpuctl commands; nothing when
// the request is refused. The answer is the path the verdict was about, so
// that the caller runs exactly that file and never reads the request's path
// a second time; it views one of the constants above.
std::optional<std::string_view> allowedExecutable(std::string_view executablePath, Arguments arguments,
                                                  std::string_view currentDirectory);

// The same against the process's current directory, read once (only for a
// relative path); nothing when that directory cannot be read.
std::optional<std::string_view> allowedExecutable(std::string_view executablePath, Arguments arguments);

// Whether the request may run, with an explicit current directory for
// relative paths. A pure decision that gives no reason.
bool isCommandAllowed(std::string_view executablePath, Arguments arguments, std::string_view currentDirectory);

// The same decision against the process's current directory.
bool isCommandAllowed(std::string_view executablePath, Arguments arguments);

}  // namespace ulmik::policy
