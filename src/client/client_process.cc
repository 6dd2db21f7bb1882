#include "client/client_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigset_t, siginfo_t and kill() are POSIX, not <csignal>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/process/unique_fd.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace ulmik::client {
namespace {

using process::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr std::size_t keptErrorText = 64ULL * 1024;

// Our ends above 2, so that the child's dup2 onto 0-2 never meets one of
// them already in place (then close-on-exec would stay set on it).
bool moveAboveStandard(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) {
    return true;
  }
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) {
    return false;
  }
  fd.reset(moved);
  return true;
}

bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

struct Channel {
  UniqueFd ours;
  UniqueFd theirs;
};

// pipe2 for the output streams (we read), a socket pair for the input (we
// write with MSG_NOSIGNAL).
bool makeChannel(Channel& channel, bool forInput) {
  std::array<int, 2> ends{-1, -1};
  const int made =
      forInput ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) : ::pipe2(ends.data(), O_CLOEXEC);
  if (made != 0) {
    return false;
  }
  // A pipe's read end is [0]; the socket pair's ends are alike.
  channel.ours.reset(ends[0]);
  channel.theirs.reset(ends[1]);
  return moveAboveStandard(channel.ours) && moveAboveStandard(channel.theirs) && setNonBlocking(channel.ours.get());
}

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) {
      ::posix_spawn_file_actions_destroy(&actions_);
    }
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_) {
      ::posix_spawnattr_destroy(&attributes_);
    }
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  bool ok_ = false;
};

// The client, watched through a pidfd and reaped on every way out, so that
// no zombie is left behind and a kill can only ever reach the client: a
// caller that ignores SIGCHLD or reaps every child may reap ours first, and
// its pid may then be given to another process. If it still runs when its
// owner goes (an exception meanwhile), it is killed first.
class Child {
 public:
  // A client that has ended: its status, unless the caller reaped it first.
  struct Ending {
    bool ended = false;  // false: still running at the deadline
    std::optional<int> exitStatus;
    std::optional<int> signal;
  };

  explicit Child(UniqueFd pidfd) : pidfd_(std::move(pidfd)) {}
  ~Child() {
    if (pidfd_) {
      static_cast<void>(kill());
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Through the pidfd, so never another process; reaps it, waiting a
  // little for the kill to take effect (one stuck in the kernel may not
  // end, and the caller must not hang on it).
  Ending kill() {
    if (pidfd_) {
      // ESRCH: it has ended already, and is reaped below.
      static_cast<void>(::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0U));
    }
    return waitUntil(Clock::now() + killedClientWait);
  }

  // Waits for the client to end, at most until `deadline`, and reaps it.
  Ending waitUntil(Clock::time_point deadline) {
    for (;;) {
      if (!pidfd_) {
        return {true, std::nullopt, std::nullopt};
      }
      siginfo_t info{};
      if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0) {
        if (errno == EINTR) {
          continue;
        }
        // ECHILD: the caller reaped it (SIGCHLD ignored, or a handler that
        // reaps every child); its status is gone with it.
        pidfd_.reset();
        continue;
      }
      if (info.si_pid != 0) {
        pidfd_.reset();
        if (info.si_code == CLD_EXITED) {
          return {true, info.si_status, std::nullopt};
        }
        return {true, std::nullopt, info.si_status};
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return {};
      }
      pollfd ended{pidfd_.get(), POLLIN, 0};
      if (::poll(&ended, 1, static_cast<int>(std::min<long long>(left.count(), 60000))) < 0 && errno != EINTR) {
        return {};
      }
    }
  }

 private:
  static constexpr std::chrono::seconds killedClientWait{2};
  UniqueFd pidfd_;
};

// The pidfd of the client just started as `pid`, confirmed to be our own
// child: were it reaped by the caller already and its pid given to another
// process, waitid() would refuse the pidfd. None when the caller reaped it
// first (it can no longer be waited for or killed); errno is set when the
// pidfd cannot be had at all.
std::optional<UniqueFd> watch(pid_t pid) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
  if (!pidfd) {
    return errno == ESRCH ? std::optional(UniqueFd()) : std::nullopt;
  }
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) {
      return UniqueFd();
    }
  }
  return pidfd;
}

int start(const std::string& client, const std::vector<std::string>& words, int input, int output, int error,
          pid_t& pid) {
  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) {
    return ENOMEM;
  }
  int r = 0;
  if (input >= 0) {
    r = ::posix_spawn_file_actions_adddup2(actions.get(), input, STDIN_FILENO);
  } else {
    r = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (r == 0) {
    r = ::posix_spawn_file_actions_adddup2(actions.get(), output, STDOUT_FILENO);
  }
  if (r == 0) {
    r = ::posix_spawn_file_actions_adddup2(actions.get(), error, STDERR_FILENO);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // The client closes them itself too; this keeps them from it entirely.
  if (r == 0) {
    r = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  }
#endif
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (r == 0) {
    r = ::posix_spawnattr_setsigmask(attributes.get(), &none);
  }
  if (r == 0) {
    r = ::posix_spawnattr_setsigdefault(attributes.get(), &all);
  }
  if (r == 0) {
    r = ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (r != 0) {
    return r;
  }
  std::vector<char*> argv;
  argv.reserve(words.size() + 2);
  argv.push_back(const_cast<char*>(client.c_str()));  // posix_spawn's signature predates const
  for (const std::string& word : words) {
    argv.push_back(const_cast<char*>(word.c_str()));
  }
  argv.push_back(nullptr);
  return ::posix_spawn(&pid, client.c_str(), actions.get(), attributes.get(), argv.data(), environ);
}

// Feeds the input, drains both streams, until both end or the deadline.
struct Pump {
  UniqueFd input;
  UniqueFd output;
  UniqueFd error;
  std::string_view pending;

  [[nodiscard]] bool done() const { return !output && !error; }

  void write() {
    while (!pending.empty()) {
      const ssize_t sent = ::send(input.get(), pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR) {
          continue;
        }
        if (errno == EAGAIN) {
          return;
        }
        // The client left without reading it all: its reply or its exit
        // tells what happened.
        pending = {};
        break;
      }
      pending.remove_prefix(static_cast<std::size_t>(sent));
    }
    input.reset();
  }

  // Reads what there is; false at the end of the stream or on an error.
  template <typename Sink>
  static bool read(UniqueFd& fd, Sink&& sink) {
    std::array<char, 65536> buffer{};
    for (;;) {
      const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
      if (got > 0) {
        sink(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        continue;
      }
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0 && errno == EAGAIN) {
        return true;
      }
      fd.reset();
      return false;
    }
  }
};

// Feeds and drains the client until both its streams end; false when the
// deadline came first. A client whose output is no frame is killed at
// once: nothing it says later could be believed.
bool exchange(Pump& pump, Child& child, FrameReader& reader, std::string& errorText, Clock::time_point deadline) {
  if (pump.input) {
    pump.write();
  }
  bool frameBroken = false;
  while (!pump.done()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    std::array<pollfd, 3> fds{
        {{pump.input.get(), POLLOUT, 0}, {pump.output.get(), POLLIN, 0}, {pump.error.get(), POLLIN, 0}}};
    if (left.count() <= 0 ||
        (::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 60000))) < 0 &&
         errno != EINTR)) {
      return false;
    }
    if (pump.input && fds[0].revents != 0) {
      pump.write();
    }
    if (pump.output && fds[1].revents != 0) {
      Pump::read(pump.output, [&](std::string_view bytes) {
        if (!reader.feed(bytes) && !frameBroken) {
          frameBroken = true;
          static_cast<void>(child.kill());
        }
      });
    }
    if (pump.error && fds[2].revents != 0) {
      Pump::read(pump.error, [&](std::string_view bytes) {
        errorText.append(bytes.substr(0, keptErrorText - std::min(keptErrorText, errorText.size())));
      });
    }
  }
  return true;
}

}  // namespace

ClientRun runClientProcess(const std::string& client, const std::vector<std::string>& words,
                           const std::optional<std::string>& input, FrameReader& reader,
                           std::chrono::milliseconds timeout, const StartGate& gate) {
  ClientRun run;
  Channel in;
  Channel out;
  Channel err;
  const bool inputStream = input.has_value() || static_cast<bool>(gate);
  if ((inputStream && !makeChannel(in, true)) || !makeChannel(out, false) || !makeChannel(err, false)) {
    run.startProblem = std::string("cannot make the client's pipes: ") + std::strerror(errno);
    return run;
  }
  const auto deadline = Clock::now() + timeout;
  pid_t pid = -1;
  const int spawned = start(client, words, inputStream ? in.theirs.get() : -1, out.theirs.get(), err.theirs.get(), pid);
  if (spawned != 0) {
    run.startProblem = "cannot start the helper client " + client + ": " + std::strerror(spawned);
    return run;
  }
  std::optional<UniqueFd> pidfd = watch(pid);
  if (!pidfd) {
    // Without a pidfd (no descriptor left, say) the client cannot be
    // watched safely, so it is stopped at once by pid: only a caller that
    // reaps every child could have freed that pid since the spawn.
    const int error = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    run.startProblem = "cannot watch the helper client " + client + ": " + std::strerror(error);
    return run;
  }
  Child child(std::move(*pidfd));
  run.started = true;
  in.theirs.reset();
  out.theirs.reset();
  err.theirs.reset();
  if (gate) {
    gate(pid);
  }

  Pump pump{std::move(in.ours), std::move(out.ours), std::move(err.ours), {}};
  if (input) {
    pump.pending = *input;
  }
  const bool streamsEnded = exchange(pump, child, reader, run.errorText, deadline);
  pump = Pump{};
  // Both streams closed is not the end of the client: it is waited for
  // within the same deadline, and killed at it.
  Child::Ending ending = streamsEnded ? child.waitUntil(deadline) : Child::Ending{};
  if (!ending.ended) {
    run.timedOut = true;
    ending = child.kill();
  }
  run.exitStatus = ending.exitStatus;
  run.signal = ending.signal;
  return run;
}

}  // namespace ulmik::client
