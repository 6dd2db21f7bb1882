// Stands in for the journal in the end-to-end suite: binds a datagram
// socket at PATH (/run/systemd/journal/socket in the private /run) and
// prints every entry it receives on one line, its fields separated by tabs,
// each NAME=value with backslash, tab and newline escaped (\\, \t, \n),
// until SECONDS pass without an entry. Reads the native protocol in both
// forms (NAME=value\n, and NAME\n, a 64-bit little-endian length, the
// value, \n) and entries passed as a memfd (SCM_RIGHTS).
//   journal_sink PATH SECONDS
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  ::unlink(argv[1]);
  const int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("journal_sink: bind");
    return 1;
  }
  ::chmod(argv[1], 0666);
  std::printf("ready\n");
  std::fflush(stdout);
  const int quiet = std::atoi(argv[2]) * 1000;
  std::vector<char> buffer(1 << 20);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(ucred))];
  pollfd ready{fd, POLLIN, 0};
  while (::poll(&ready, 1, quiet) > 0) {
    iovec io{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (received < 0) {
      continue;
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
  }
  return 0;
}
