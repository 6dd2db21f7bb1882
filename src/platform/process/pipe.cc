/*
 * Creates close-on-exec pipes held by owning descriptors, and switches a descriptor between
 * blocking and non-blocking mode.
 */
#include "platform/process/pipe.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace ulmik::process {

Pipe makePipe() {
  std::array<int, 2> fds = {-1, -1};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void setNonBlocking(int fd, bool nonBlocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    throw std::system_error(errno, std::generic_category(), "fcntl(F_GETFL)");
  }
  // F_SETFL replaces the status flags as a set, so the new value starts from those just read and
  // keeps the others.
  const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) {
    throw std::system_error(errno, std::generic_category(), "fcntl(F_SETFL)");
  }
}

}  // namespace ulmik::process
