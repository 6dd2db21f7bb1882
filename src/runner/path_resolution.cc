/*
 * Finds the real file behind a judged path and checks that it can be run.
 */
#include "runner/path_resolution.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace ulmik::runner {

std::string resolveExecutablePath(const std::string& judgedPath) {
  // With a null buffer realpath allocates the result, so free must release it.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(judgedPath.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : judgedPath;
}

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace ulmik::runner
