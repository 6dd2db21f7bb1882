/*
 * Reads the working directory with getcwd into a buffer that grows on demand, and picks the
 * directory a path is read against.
 */
#include "platform/process/current_directory.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace ulmik::process {

std::optional<std::string> currentDirectory() {
  std::vector<char> buffer(256);
  while (true) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      std::string directory(buffer.data());
      // Linux reports an unreachable directory as "(unreachable)/...".
      if (directory.empty() || directory.front() != '/') {
        return std::nullopt;
      }
      return directory;
    }
    // Only ERANGE means the buffer was too small. It doubles from 256, and the attempt with
    // 1048576 bytes is the last.
    if (errno != ERANGE || buffer.size() >= (1U << 20U)) {
      return std::nullopt;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> directoryForReading(std::string_view path) {
  if (path.starts_with('/')) {
    return std::string("/");
  }
  return currentDirectory();
}

}  // namespace ulmik::process
