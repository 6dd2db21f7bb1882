#include "platform/process/user_namespace.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/process/unique_fd.h"

namespace ulmik::process {
namespace {

// Linux 6.11; Debian 12's headers predate it. Older kernels answer ENOTTY
// (or EINVAL), and the namespace is then read through /proc.
constexpr unsigned long pidfdGetUserNamespace = _IO(0xFF, 9);

}  // namespace

std::optional<NamespaceIdentity> userNamespaceOf(int pidfd, pid_t pid) {
  if (pidfd < 0 || pid < 1) {
    return std::nullopt;
  }
  UniqueFd ns(::ioctl(pidfd, pidfdGetUserNamespace, 0));
  if (!ns && errno != ENOTTY && errno != EINVAL) {
    return std::nullopt;  // the process has ended, or the kernel refused
  }
  if (!ns) {
    ns.reset(::open(("/proc/" + std::to_string(pid) + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC));
  }
  struct stat info {};
  if (!ns || ::fstat(ns.get(), &info) != 0) {
    return std::nullopt;
  }
  return NamespaceIdentity{info.st_dev, info.st_ino};
}

NamespaceIdentity ownUserNamespace() {
  struct stat info {};
  if (::stat("/proc/self/ns/user", &info) != 0) {
    return {};
  }
  return {info.st_dev, info.st_ino};
}

}  // namespace ulmik::process
