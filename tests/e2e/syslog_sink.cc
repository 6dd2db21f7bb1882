// Stands in for the system log in the end-to-end suite: binds a datagram
// socket at PATH and prints every record it receives, one per line, until
// SECONDS pass without one.
//   syslog_sink PATH SECONDS
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: syslog_sink PATH SECONDS\n");
    return 2;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  ::unlink(argv[1]);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("syslog_sink: bind");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const int quiet = std::atoi(argv[2]) * 1000;
  char record[8192];
  pollfd ready{fd, POLLIN, 0};
  while (::poll(&ready, 1, quiet) > 0) {
    const ssize_t size = ::recv(fd, record, sizeof record, 0);
    if (size > 0) {
      std::printf("%s\n", std::string(record, static_cast<std::size_t>(size)).c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
