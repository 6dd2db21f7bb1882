// A child process started with posix_spawn in a session of its own and
// tracked through a pidfd.
//
// How the process layer reports errors: a call that fails throws, a
// std::system_error naming the call (std::bad_alloc for memory), and
// SpawnFailed when a child could not be started; nothing comes back as an
// error code or through an out-parameter. An empty optional is an answer,
// not an error: the child has not exited yet, the directory cannot be
// read, the process has ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "platform/process/unique_fd.h"

namespace ulmik::process {

// What the child gets on its standard descriptors.
struct StandardStreams {
  int input;
  int output;
  int error;
};

// posix_spawn refused to start the child (the file cannot be executed, or
// the system is out of processes or memory), or its pidfd could not be had
// (that child is killed and reaped before this is thrown). what() is the
// reason.
class SpawnFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The child stays unreaped until reap() or the destructor, even after its
// exit has been seen: as a zombie it keeps its process identifier, which is
// also its process group's, from naming anything else, so the whole group
// can be signalled safely until then.
class ChildProcess {
 public:
  // Starts `path` with `arguments` after the program name `path`, the
  // three descriptors on 0, 1 and 2 and every other descriptor closed, an
  // empty signal mask and default dispositions for every signal, in a new
  // session without a controlling terminal (the child leads it and its own
  // process group), with the caller's environment and working directory.
  // Throws SpawnFailed when the child cannot be started, std::system_error
  // when its start cannot even be set up.
  static ChildProcess spawn(const std::string& path, std::span<const std::string> arguments, StandardStreams streams);

  // Calls reap(), so that none outlives its owner as a zombie.
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Readable once the child has exited; for poll().
  [[nodiscard]] int exitDescriptor() const { return pidfd_.get(); }

  // Notes the child's exit, if it has exited, without reaping it. Gives its
  // status: the exit code, or the number of the signal that ended it.
  // Throws std::system_error on failure.
  std::optional<int> checkExit();
  [[nodiscard]] bool exited() const { return status_.has_value(); }
  [[nodiscard]] std::optional<int> status() const { return status_; }

  // Waits for the exit up to `timeout`; gives the status once exited.
  // Throws std::system_error on failure.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);

  // Sends `signal` to the child's whole process group, the child included
  // while it runs; nothing once reaped. An empty group is no error. Throws
  // std::system_error on failure.
  void signalGroup(int signal);

  // Ends the child's story: a child still running is killed with its whole
  // group; then it is reaped, or, should it not exit in a bounded time (stuck
  // in the kernel), reaped on a thread of its own whenever it does exit.
  // Descendants that left the group, or outlive a child that had exited,
  // are not signalled here.
  void reap() noexcept;

 private:
  ChildProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  pid_t pid_ = -1;  // -1 once reaped (or moved from)
  UniqueFd pidfd_;
  std::optional<int> status_;
};

}  // namespace ulmik::process
