// Where an allowed request's executable really is.
#pragma once

#include <string>

namespace ulmik::runner {

// Resolves every symbolic link in `judgedPath`, the absolute path the policy
// judged; where resolution fails, `judgedPath` itself stands (and is then
// found not to be an executable file). Nothing else is read into the path:
// no current directory and no "/private" rule, so the file run is the file
// judged.
std::string resolveExecutablePath(const std::string& judgedPath);

// A regular file that root may execute (some execute bit is set).
bool isExecutableFile(const std::string& path);

}  // namespace ulmik::runner
