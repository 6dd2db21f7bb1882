// What the end-to-end suite's stand-ins for the system log and the journal
// share: a datagram socket bound at a path, and a receive loop that ends on
// SIGTERM only after every datagram already queued has been taken, so that
// nothing a writer sent before the signal is lost, or after SECONDS pass
// without a datagram (a bound for a broken test, not the way to stop).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace sink {

// A datagram socket bound at `path` (a file there replaced), readable and
// writable by every user; SIGTERM held back for receiveUntilStopped. -1
// on failure, said on stderr.
inline int bindDatagramSocket(const char* program, const char* path, int receiveBuffer) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (::sigprocmask(SIG_BLOCK, &term, nullptr) != 0) {
    std::perror(program);
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  ::unlink(path);
  if (fd < 0 ||
      (receiveBuffer > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::chmod(path, 0666) != 0) {
    std::perror(program);
    return -1;
  }
  return fd;
}

// Calls take(fd) once per datagram until SIGTERM, then for each datagram
// still queued, or until `quietSeconds` pass without one.
template <typename Take>
int receiveUntilStopped(const char* program, int fd, int quietSeconds, Take take) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  const int stop = ::signalfd(-1, &term, SFD_CLOEXEC);
  if (stop < 0) {
    std::perror(program);
    return 1;
  }
  pollfd ready[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  while (::poll(ready, 2, quietSeconds * 1000) > 0) {
    if ((ready[0].revents & POLLIN) != 0) {
      take(fd);
    } else if (ready[0].revents != 0) {
      return 1;  // the socket failed: nothing more will come
    } else if ((ready[1].revents & POLLIN) != 0) {
      pollfd queued{fd, POLLIN, 0};
      while (::poll(&queued, 1, 0) > 0 && (queued.revents & POLLIN) != 0) {
        take(fd);
      }
      return 0;
    }
  }
  return 0;
}

}  // namespace sink
