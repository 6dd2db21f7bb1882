// Stands in for the system log in the end-to-end suite: binds a datagram
// socket at PATH and prints every record it receives, one per line, until
// SIGTERM (then what is still queued) or until SECONDS pass without one.
//   syslog_sink PATH SECONDS
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "datagram_sink.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: syslog_sink PATH SECONDS\n");
    return 2;
  }
  const int fd = sink::bindDatagramSocket("syslog_sink", argv[1], 0);
  if (fd < 0) {
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return sink::receiveUntilStopped("syslog_sink", fd, std::atoi(argv[2]), [](int socket) {
    char record[8192];
    const ssize_t size = ::recv(socket, record, sizeof record, 0);
    if (size > 0) {
      std::printf("%s\n", std::string(record, static_cast<std::size_t>(size)).c_str());
      std::fflush(stdout);
    }
  });
}
