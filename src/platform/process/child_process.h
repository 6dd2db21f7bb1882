// A child process started with posix_spawn and tracked through a pidfd.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "platform/process/unique_fd.h"

namespace ulmik::process {

// What the child gets on its standard descriptors.
struct StandardStreams {
  int input;
  int output;
  int error;
};

class ChildProcess {
 public:
  // Starts `path` with `arguments` after the program name `path`, the
  // three descriptors on 0, 1 and 2 and every other descriptor closed, an
  // empty signal mask and default dispositions for every signal, and the
  // caller's environment and working directory. On failure, the
  // human-readable reason.
  static std::variant<ChildProcess, std::string> spawn(const std::string& path, std::span<const std::string> arguments,
                                                       StandardStreams streams);

  // A child not yet reaped is killed and reaped here, so none outlives its
  // owner as a zombie.
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Readable once the child has exited; for poll().
  [[nodiscard]] int exitDescriptor() const { return pidfd_.get(); }

  // Reaps the child if it has exited. Gives its status: the exit code, or
  // the number of the signal that ended it.
  std::optional<int> tryReap();
  [[nodiscard]] bool reaped() const { return status_.has_value(); }
  [[nodiscard]] std::optional<int> status() const { return status_; }

  // Waits for the exit up to `timeout`; gives the status once reaped.
  std::optional<int> waitFor(std::chrono::milliseconds timeout);

  // Sends `signal` unless the child has been reaped already.
  void sendSignal(int signal);

 private:
  ChildProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<int> status_;
};

}  // namespace ulmik::process
