#include <poll.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/polkit/authority_client.h"

namespace ulmik::polkit {

std::optional<std::uint64_t> processStartTime(pid_t pid, int pidfd) {
  if (pid < 1 || pidfd < 0) {
    return std::nullopt;
  }
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  if (!file.is_open()) {
    return std::nullopt;
  }
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Field 2, the command name, is in parentheses and may hold anything,
  // spaces and ")" included: the fields after it start at the last ")".
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  std::size_t at = close + 1;
  // Field 22 is the 20th after the name.
  for (int field = 3; field < 22; ++field) {
    at = stat.find(' ', at + 1);
    if (at == std::string::npos) {
      return std::nullopt;
    }
  }
  std::uint64_t startTime = 0;
  const char* begin = stat.data() + at + 1;
  const auto [end, error] = std::from_chars(begin, stat.data() + stat.size(), startTime);
  if (error != std::errc() || end == begin) {
    return std::nullopt;
  }
  // Read by pid: the pidfd says whether it was still this process then. A
  // pidfd turns readable once its process has ended; until then its pid
  // cannot be reused, so what was read above was this process's.
  pollfd ended{pidfd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&ended, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready != 0) {
    return std::nullopt;
  }
  return startTime;
}

}  // namespace ulmik::polkit
