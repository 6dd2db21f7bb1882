// Runs PROGRAM (the helper) as on a kernel before 6.5: a seccomp filter
// answers getsockopt(SOL_SOCKET, SO_PEERPIDFD) with ENOPROTOOPT and
// ioctl(PIDFD_GET_USER_NAMESPACE) with ENOTTY, as such kernels do, so the
// helper takes its fallbacks (pidfd_open right after accept, the namespace
// through /proc/<pid>/ns/user). Before exec it confirms that the filter
// hides both and nothing else, and says so on stderr; it refuses to run
// PROGRAM when it does not.
//   old_kernel PROGRAM [ARG...]
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int soPeerPidfd = 77;                                // Linux 6.5
constexpr unsigned long pidfdGetUserNamespace = _IO(0xFF, 9);  // Linux 6.11

#if defined(__x86_64__)
constexpr std::uint32_t auditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t auditArch = AUDIT_ARCH_AARCH64;
#else
#error "old_kernel: add this architecture's AUDIT_ARCH"
#endif

// The low 32 bits of a syscall argument (all the kernel reads of these).
constexpr std::uint32_t argumentLow(int index) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * index +
                                    (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4));
}

constexpr sock_filter load(std::uint32_t offset) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }
constexpr sock_filter jumpIfEqual(std::uint32_t value, std::uint8_t skipIfTrue, std::uint8_t skipIfFalse) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, skipIfTrue, skipIfFalse);
}
constexpr sock_filter answer(std::uint32_t action) { return BPF_STMT(BPF_RET | BPF_K, action); }

const sock_filter program[] = {
    load(offsetof(seccomp_data, arch)),
    jumpIfEqual(auditArch, 1, 0),
    answer(SECCOMP_RET_ALLOW),
    load(offsetof(seccomp_data, nr)),
    jumpIfEqual(__NR_getsockopt, 2, 0),
    jumpIfEqual(__NR_ioctl, 7, 0),
    answer(SECCOMP_RET_ALLOW),
    // getsockopt(fd, level, name, ...)
    load(argumentLow(1)),
    jumpIfEqual(SOL_SOCKET, 0, 2),
    load(argumentLow(2)),
    jumpIfEqual(soPeerPidfd, 1, 0),
    answer(SECCOMP_RET_ALLOW),
    answer(SECCOMP_RET_ERRNO | ENOPROTOOPT),
    // ioctl(fd, request, ...)
    load(argumentLow(1)),
    jumpIfEqual(static_cast<std::uint32_t>(pidfdGetUserNamespace), 0, 1),
    answer(SECCOMP_RET_ERRNO | ENOTTY),
    answer(SECCOMP_RET_ALLOW),
};

// What each call answers now: "answers" or the errno's name.
std::string result(long value) { return value >= 0 ? "answers" : strerrorname_np(errno); }

struct Probe {
  std::string peerPidfd;
  std::string peerCredentials;
  std::string userNamespace;
  std::string otherIoctl;
};

Probe probe() {
  Probe seen;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    seen.peerPidfd = seen.peerCredentials = std::string("socketpair ") + strerrorname_np(errno);
    return seen;
  }
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  seen.peerPidfd = result(::getsockopt(pair[0], SOL_SOCKET, soPeerPidfd, &pidfd, &length));
  ucred credentials{};
  length = sizeof credentials;
  seen.peerCredentials = result(::getsockopt(pair[0], SOL_SOCKET, SO_PEERCRED, &credentials, &length));
  int unread = 0;
  seen.otherIoctl = result(::ioctl(pair[0], FIONREAD, &unread));
  const long own = ::syscall(SYS_pidfd_open, ::getpid(), 0U);
  seen.userNamespace = own < 0 ? std::string("pidfd_open ") + strerrorname_np(errno)
                               : result(::ioctl(static_cast<int>(own), pidfdGetUserNamespace, 0));
  for (const int fd : {pair[0], pair[1], pidfd, static_cast<int>(own)}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  return seen;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: old_kernel PROGRAM [ARG...]\n");
    return 2;
  }
  const Probe before = probe();
  // Not needed by root, harmless for the helper (its tools run as root
  // anyway), and what lets the filter be installed by anyone.
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]),
                    const_cast<sock_filter*>(program)};  // the kernel's struct predates const
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    std::fprintf(stderr, "old_kernel: cannot install the filter: %s\n", std::strerror(errno));
    return 1;
  }
  const Probe after = probe();
  std::fprintf(stderr,
               "old_kernel: filter installed; SO_PEERPIDFD %s before, %s under it; "
               "PIDFD_GET_USER_NAMESPACE %s before, %s under it; SO_PEERCRED and FIONREAD %s and %s under it\n",
               before.peerPidfd.c_str(), after.peerPidfd.c_str(), before.userNamespace.c_str(),
               after.userNamespace.c_str(), after.peerCredentials.c_str(), after.otherIoctl.c_str());
  if (after.peerPidfd != "ENOPROTOOPT" || after.userNamespace != "ENOTTY" || after.peerCredentials != "answers" ||
      after.otherIoctl != "answers") {
    std::fprintf(stderr, "old_kernel: the filter does not act as intended; not running %s\n", argv[1]);
    return 1;
  }
  ::execv(argv[1], argv + 1);
  std::fprintf(stderr, "old_kernel: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
