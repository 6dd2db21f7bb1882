#include "platform/process/child_process.h"

#include <poll.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): siginfo_t, sigset_t and kill() are POSIX, not <csignal>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace ulmik::process {
namespace {

// Debian 12's <sys/pidfd.h> declares this without C linkage, so C++ code
// cannot link against it; the system call is made directly.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

std::string describeError(int error) {
  std::array<char, 256> buffer{};
  // GNU strerror_r: returns the text, in `buffer` or a static string.
  return ::strerror_r(error, buffer.data(), buffer.size());
}

struct FileActions {
  posix_spawn_file_actions_t actions{};
  FileActions() {
    if (int error = posix_spawn_file_actions_init(&actions); error != 0) {
      throw std::system_error(error, std::generic_category(), "posix_spawn_file_actions_init");
    }
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t attributes{};
  SpawnAttributes() {
    if (int error = posix_spawnattr_init(&attributes); error != 0) {
      throw std::system_error(error, std::generic_category(), "posix_spawnattr_init");
    }
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

void check(int error, const char* what) {
  if (error != 0) {
    throw std::system_error(error, std::generic_category(), what);
  }
}

// For CLD_EXITED si_status is the exit code; for CLD_KILLED and CLD_DUMPED
// it is the signal number: both are the status the caller reports.
int statusOf(const siginfo_t& info) { return info.si_status; }

// The status of the child behind `pidfd` once it has exited, left unreaped
// (WNOWAIT); nothing while it runs.
std::optional<int> exitedStatus(int pidfd) {
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "waitid");
    }
  }
  return info.si_pid != 0 ? std::optional(statusOf(info)) : std::nullopt;
}

// Blocks until the child behind `pidfd` is reaped. Any other failure than an
// interruption means there is no child left to reap.
void reapBlocking(int pidfd) {
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

// A killed child normally exits at once; one stuck in the kernel (a dead
// disk) may not, and its owner must not hang on it.
constexpr std::chrono::seconds killedChildWait{10};

// The three streams on 0, 1 and 2, every other descriptor closed.
void redirectStreams(FileActions& files, StandardStreams streams) {
  check(posix_spawn_file_actions_adddup2(&files.actions, streams.input, STDIN_FILENO), "adddup2");
  check(posix_spawn_file_actions_adddup2(&files.actions, streams.output, STDOUT_FILENO), "adddup2");
  check(posix_spawn_file_actions_adddup2(&files.actions, streams.error, STDERR_FILENO), "adddup2");
  check(posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1), "addclosefrom");
}

// An empty signal mask, default dispositions, and a session of its own: no
// terminal of the helper's can reach the child, and the child's process
// group, whose id is its pid, holds whatever it starts, so that termination
// reaches all of it.
void startInOwnSession(SpawnAttributes& attributes) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  check(posix_spawnattr_setsigmask(&attributes.attributes, &none), "setsigmask");
  check(posix_spawnattr_setsigdefault(&attributes.attributes, &all), "setsigdefault");
  check(
      posix_spawnattr_setflags(&attributes.attributes,
                               static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID)),
      "setflags");
}

// `path` as the program name, then the arguments; pointers into the strings.
std::vector<char*> argumentVector(const std::string& path, std::span<const std::string> arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  }
  argv.push_back(nullptr);
  return argv;
}

// A child we cannot track is not left running.
void killAndReap(pid_t pid) {
  static_cast<void>(::kill(-pid, SIGKILL));  // cannot fail: the group holds our unreaped child
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

}  // namespace

ChildProcess ChildProcess::spawn(const std::string& path, std::span<const std::string> arguments,
                                 StandardStreams streams) {
  FileActions files;
  redirectStreams(files, streams);
  SpawnAttributes attributes;
  startInOwnSession(attributes);
  std::vector<char*> argv = argumentVector(path, arguments);

  pid_t pid = -1;
  if (const int error = posix_spawn(&pid, path.c_str(), &files.actions, &attributes.attributes, argv.data(), environ);
      error != 0) {
    throw SpawnFailed(describeError(error));
  }
  // The child is ours and not yet reaped, so its process identifier cannot
  // name another process (or group) while we open the pidfd.
  UniqueFd pidfd(openPidfd(pid));
  if (!pidfd) {
    const int error = errno;
    killAndReap(pid);
    throw SpawnFailed("pidfd_open: " + describeError(error));
  }
  return {pid, std::move(pidfd)};
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)), status_(other.status_) {}

ChildProcess::~ChildProcess() { reap(); }

std::optional<int> ChildProcess::checkExit() {
  if (!status_ && pid_ >= 0) {
    status_ = exitedStatus(pidfd_.get());
  }
  return status_;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!checkExit()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd exitFd{pidfd_.get(), POLLIN, 0};
    if (::poll(&exitFd, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "poll");
    }
  }
  return status_;
}

// Not const although it changes no member: signalling the child changes it.
void ChildProcess::signalGroup(int signal) {  // NOLINT(readability-make-member-function-const)
  // Unreaped, the child pins its pid and so its group's id; ESRCH cannot
  // name another group, only an empty one.
  if (pid_ >= 0 && ::kill(-pid_, signal) != 0 && errno != ESRCH) {
    throw std::system_error(errno, std::generic_category(), "kill");
  }
}

void ChildProcess::reap() noexcept {
  if (pid_ < 0) {
    return;
  }
  if (!status_) {
    try {
      signalGroup(SIGKILL);
      waitForExit(killedChildWait);
    } catch (const std::system_error&) {
      // Neither fails for a child of ours that is unreaped; should one, the
      // child is still reaped below, on its own thread.
    }
  }
  pid_ = -1;  // from here on its pid may name another process
  if (status_) {
    reapBlocking(pidfd_.get());  // exited: returns at once
    pidfd_.reset();
    return;
  }
  // Reap it later, on a thread of its own, so it never stays a zombie.
  const int pidfd = pidfd_.get();
  try {
    std::thread([pidfd] {
      const UniqueFd owned(pidfd);
      reapBlocking(owned.get());
    }).detach();
    static_cast<void>(pidfd_.release());  // the thread owns it now
  } catch (const std::exception&) {
    // No thread to be had: waiting here holds up this one caller, and still
    // leaves no zombie behind.
    reapBlocking(pidfd_.get());
    pidfd_.reset();
  }
}

}  // namespace ulmik::process
