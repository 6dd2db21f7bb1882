#include "runner/path_resolution.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/process/current_directory.h"
#include "policy/path_standardization.h"

namespace ulmik::runner {
namespace {

constexpr std::string_view privatePrefix = "/private/";

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::string resolveExecutablePath(std::string_view path) {
  // The policy has refused a relative path whose directory cannot be read.
  std::string standardized = policy::standardizePath(path, process::directoryForReading(path).value_or("/"));
  if (standardized.starts_with(privatePrefix) && !exists(standardized)) {
    std::string withoutPrefix = standardized.substr(privatePrefix.size() - 1);
    if (exists(withoutPrefix)) {
      standardized = std::move(withoutPrefix);
    }
  }
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(standardized.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : standardized;
}

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace ulmik::runner
