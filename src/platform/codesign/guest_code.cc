#include "platform/codesign/guest_code.h"

#include <fcntl.h>
#include <poll.h>

#include <fstream>
#include <optional>
#include <string>

namespace ulmik::codesign {
namespace {

// The process identifier a pidfd refers to, from its fdinfo.
pid_t pidOfPidfd(int pidfd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("Pid:", 0) == 0) {
      try {
        return static_cast<pid_t>(std::stol(line.substr(4)));
      } catch (const std::exception&) {
        return -1;
      }
    }
  }
  return -1;
}

bool hasExited(int pidfd) {
  pollfd exit{pidfd, POLLIN, 0};
  return ::poll(&exit, 1, 0) != 0;  // readable once the process has ended; an error counts as ended
}

}  // namespace

Checked<GuestCode> copyGuestCode(int pidfd, pid_t pid) {
  if (pid < 1 || pidfd < 0) {
    return Verdict{errSecCSNoSuchCode, "no peer process"};
  }
  if (pidOfPidfd(pidfd) != pid) {
    return Verdict{errSecCSNoSuchCode, "peer process has ended"};
  }
  const std::optional<NamespaceIdentity> userNamespace = process::userNamespaceOf(pidfd, pid);
  if (!userNamespace) {
    return Verdict{errSecCSNoSuchCode, "peer user namespace cannot be read"};
  }
  process::UniqueFd executable(::open(("/proc/" + std::to_string(pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
  if (!executable) {
    return Verdict{errSecCSNoSuchCode, "peer executable cannot be opened"};
  }
  // Opened first, checked second: if the process still lives now, the
  // identifier named it when the namespace and executable were opened.
  if (hasExited(pidfd)) {
    return Verdict{errSecCSNoSuchCode, "peer process has ended"};
  }
  return GuestCode{std::move(executable), *userNamespace};
}

}  // namespace ulmik::codesign
