// Where an allowed request's executable really is.
#pragma once

#include <string>
#include <string_view>

namespace ulmik::runner {

// Standardises the path as the policy does (absolute against the current
// directory, "." and ".." and repeated "/" removed), drops a leading
// "/private" component when the path without it names an existing file,
// then resolves every symbolic link. Where resolution fails the
// standardised path stands.
std::string resolveExecutablePath(std::string_view path);

// A regular file that root may execute (some execute bit is set).
bool isExecutableFile(const std::string& path);

}  // namespace ulmik::runner
