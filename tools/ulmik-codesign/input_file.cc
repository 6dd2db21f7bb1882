/*
 * Opens and reads the files a command is given and reports failures on stderr with their cause.
 * readInputFile builds on openInputFile, so a failed open is printed once, there, and callers only
 * need to pick an exit status.
 */
#include "ulmik-codesign/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "platform/process/unique_fd.h"

namespace ulmik::codesign_tool {

namespace {

// `error` is an errno saved right after the failing call.
void printSystemError(const std::string& what, int error) { printError(what + ": " + std::strerror(error)); }

}  // namespace

void printError(const std::string& message) { std::cerr << "ulmik-codesign: " << message << "\n"; }

process::UniqueFd openInputFile(const std::string& path) {
  process::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Saved first, because building the message allocates memory and may change errno.
    const int error = errno;
    printSystemError(path + ": cannot open", error);
  }
  return fd;
}

std::optional<std::string> readInputFile(const std::string& path) {
  const process::UniqueFd fd = openInputFile(path);
  if (!fd) {
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    const int error = errno;
    printSystemError(path + ": cannot stat", error);
    return std::nullopt;
  }
  // A directory can be opened read-only too, so the type is checked before reading.
  if (!S_ISREG(info.st_mode)) {
    printError(path + ": not a regular file");
    return std::nullopt;
  }
  std::string text;
  std::array<char, 1U << 14U> buffer{};
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const int error = errno;
      printSystemError(path + ": cannot read", error);
      return std::nullopt;
    }
    // Only end of file ends the loop successfully; an empty file therefore yields an empty string,
    // not nullopt.
    if (n == 0) {
      return text;
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace ulmik::codesign_tool
