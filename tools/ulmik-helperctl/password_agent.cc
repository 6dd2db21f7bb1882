#include "ulmik-helperctl/password_agent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): kill() is POSIX, not <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/process/unique_fd.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace ulmik::tools {
namespace {

using process::UniqueFd;

// The descriptor number pkttyagent is told to close once registered.
constexpr int notifyDescriptor = 3;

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

// Waits until the agent closes its end of the pipe (it writes nothing).
bool waitForClose(int fd) {
  for (;;) {
    std::array<char, 64> buffer{};
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got == 0) {
      return true;
    }
    if (got < 0 && errno != EINTR) {
      return false;
    }
  }
}

}  // namespace

bool shouldAskPassword(bool noAskPassword, const std::string& agentPath) {
  return !noAskPassword && ::isatty(STDIN_FILENO) == 1 && ::access(agentPath.c_str(), X_OK) == 0;
}

std::optional<PasswordAgent> PasswordAgent::start(pid_t client, std::ostream& err, const std::string& agentPath) {
  std::array<int, 2> ends{-1, -1};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    err << "ulmik-helperctl: cannot start pkttyagent: " << std::strerror(errno) << "\n";
    return std::nullopt;
  }
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  // Above the agent's number, so that the dup2 below always makes a copy
  // (a copy has no close-on-exec flag).
  if (writeEnd.get() <= notifyDescriptor) {
    writeEnd.reset(::fcntl(writeEnd.get(), F_DUPFD_CLOEXEC, notifyDescriptor + 1));
  }
  SpawnActions actions;
  const int prepared = !writeEnd ? errno
                       : !actions.ok()
                           ? ENOMEM
                           : ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), notifyDescriptor);
  if (prepared != 0) {
    err << "ulmik-helperctl: cannot start pkttyagent: " << std::strerror(prepared) << "\n";
    return std::nullopt;
  }
  const std::string process = std::to_string(client);
  const std::string notify = std::to_string(notifyDescriptor);
  // Without --fallback: polkitd (122) never asks a fallback agent that is
  // registered for a process rather than a session.
  const std::array<const char*, 6> argv{agentPath.c_str(), "--process",    process.c_str(),
                                        "--notify-fd",     notify.c_str(), nullptr};
  pid_t pid = -1;
  // posix_spawn's signature predates const.
  const int spawned =
      ::posix_spawn(&pid, agentPath.c_str(), actions.get(), nullptr, const_cast<char* const*>(argv.data()), environ);
  if (spawned != 0) {
    err << "ulmik-helperctl: cannot start " << agentPath << ": " << std::strerror(spawned) << "\n";
    return std::nullopt;
  }
  PasswordAgent agent(pid);
  writeEnd.reset();
  if (!waitForClose(readEnd.get())) {
    err << "ulmik-helperctl: cannot wait for pkttyagent: " << std::strerror(errno) << "\n";
  }
  return agent;
}

PasswordAgent::PasswordAgent(PasswordAgent&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

PasswordAgent& PasswordAgent::operator=(PasswordAgent&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

PasswordAgent::~PasswordAgent() { stop(); }

// By pid: it is our own child and not yet reaped, so the pid is still its.
void PasswordAgent::stop() noexcept {
  if (pid_ <= 0) {
    return;
  }
  static_cast<void>(::kill(pid_, SIGTERM));
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

RunWords takeAskPasswordOption(const std::vector<std::string>& words) {
  RunWords taken;
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "--no-ask-password") {
      taken.noAskPassword = true;
      continue;
    }
    if (word == "--" || word.size() < 2 || word.front() != '-') {
      break;
    }
    taken.words.push_back(words[i]);
    // --input takes the next word, whatever it is.
    if (word == "--input" && i + 1 < words.size()) {
      taken.words.push_back(words[++i]);
    }
  }
  taken.words.insert(taken.words.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return taken;
}

}  // namespace ulmik::tools
