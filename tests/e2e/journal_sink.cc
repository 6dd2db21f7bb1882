// Stands in for the journal in the end-to-end suite: binds a datagram
// socket at PATH (/run/systemd/journal/socket in the private /run) and
// prints every entry it receives on one line, its fields separated by tabs,
// each NAME=value with backslash, tab and newline escaped (\\, \t, \n),
// until SIGTERM (then what is still queued) or until SECONDS pass without
// an entry. Reads the native protocol in both forms (NAME=value\n, and
// NAME\n, a 64-bit little-endian length, the value, \n) and entries passed
// as a memfd (SCM_RIGHTS).
//   journal_sink PATH SECONDS
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "datagram_sink.h"

namespace {

std::string escaped(const std::string& value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// One entry as a line; "MALFORMED" when it does not parse.
std::string entryLine(const std::string& data) {
  std::string line;
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t newline = data.find('\n', at);
    const std::size_t equals = data.find('=', at);
    if (newline == std::string::npos) {
      return "MALFORMED";
    }
    std::string name;
    std::string value;
    if (equals != std::string::npos && equals < newline) {
      name = data.substr(at, equals - at);
      value = data.substr(equals + 1, newline - equals - 1);
      at = newline + 1;
    } else {
      name = data.substr(at, newline - at);
      std::uint64_t length = 0;
      if (newline + 9 > data.size()) {
        return "MALFORMED";
      }
      for (int i = 7; i >= 0; --i) {
        length = (length << 8U) | static_cast<unsigned char>(data[newline + 1 + static_cast<std::size_t>(i)]);
      }
      const std::size_t start = newline + 9;
      if (length > data.size() - start || start + length >= data.size() || data[start + length] != '\n') {
        return "MALFORMED";
      }
      value = data.substr(start, length);
      at = start + length + 1;
    }
    line += (line.empty() ? "" : "\t") + name + "=" + escaped(value);
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: journal_sink PATH SECONDS\n");
    return 2;
  }
  const int fd = sink::bindDatagramSocket("journal_sink", argv[1], 8 << 20);
  if (fd < 0) {
    return 1;
  }
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    std::perror("journal_sink");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<char> buffer(1 << 20);
  return sink::receiveUntilStopped("journal_sink", fd, std::atoi(argv[2]), [&buffer](int socket) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(ucred))];
    iovec io{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    if (received < 0) {
      return;
    }
    std::string data(buffer.data(), static_cast<std::size_t>(received));
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        int memfd = -1;
        std::memcpy(&memfd, CMSG_DATA(c), sizeof memfd);
        data.clear();
        char chunk[65536];
        ssize_t n = 0;
        while ((n = ::pread(memfd, chunk, sizeof chunk, static_cast<off_t>(data.size()))) > 0) {
          data.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(memfd);
      }
    }
    std::printf("%s\n", entryLine(data).c_str());
    std::fflush(stdout);
  });
}
