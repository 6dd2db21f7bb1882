#include "runner/execute_command.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <optional>
#include <system_error>

#include "platform/process/child_process.h"
#include "platform/process/pipe.h"
#include "platform/process/sigpipe_guard.h"
#include "runner/path_resolution.h"

namespace ulmik::runner {
namespace {

using Clock = std::chrono::steady_clock;
using process::ByteBuffer;
using process::ChildProcess;
using process::UniqueFd;

constexpr std::size_t readChunk = std::size_t{256} * 1024;
constexpr int outputPipeSize = 1024 * 1024;
constexpr std::size_t writeChunk = std::size_t{64} * 1024;
// Bytes read from one stream before the loop turns to the others.
constexpr std::size_t readTurn = 4 * readChunk;

struct OutputStream {
  UniqueFd fd;
  ByteBuffer bytes;
};

// One execution's event loop, on the request's thread: it feeds the input,
// drains both outputs and watches the child's exit, all against one
// deadline, so no thread or descriptor outlives the request.
class Execution {
 public:
  Execution(ChildProcess& child, UniqueFd input, UniqueFd output, UniqueFd error, std::string_view inputBytes,
            const ExecutionLimits& limits)
      : child_(child), input_(std::move(input)), inputBytes_(inputBytes), limits_(limits) {
    streams_[0].fd = std::move(output);
    streams_[1].fd = std::move(error);
    for (const OutputStream& stream : streams_) {
      process::setNonBlocking(stream.fd.get(), true);
      // A larger pipe means fewer hand-offs between a busy child and this
      // loop; the default of 64 KiB stands where the system refuses.
      static_cast<void>(::fcntl(stream.fd.get(), F_SETPIPE_SZ, outputPipeSize));
    }
    process::setNonBlocking(input_.get(), true);
    deadline_ = Clock::now() + limits_.timeLimit;
    if (inputBytes_.empty()) {
      closeInput();
    }
  }

  ExecutionOutcome run() {
    while (!settled()) {
      const auto left = deadline_ - Clock::now();
      if (left > Clock::duration::zero()) {
        waitForEvents(std::chrono::ceil<std::chrono::milliseconds>(left));
      } else if (terminating_) {
        break;
      } else if (!lastLook()) {
        beginTermination();
      }
    }
    if (terminating_) {
      // Always, whatever the group did with SIGTERM: harmless for an empty
      // group while the unreaped child pins its id, and it ends whatever
      // ignored SIGTERM.
      child_.signalGroup(SIGKILL);
      child_.reap();
      return TimedOut{};
    }
    if (overflowed_) {
      return OutputTooLarge{};
    }
    return Finished{*child_.status(), std::move(streams_[0].bytes), std::move(streams_[1].bytes)};
  }

 private:
  [[nodiscard]] bool streamsEnded() const { return streams_[0].fd.get() < 0 && streams_[1].fd.get() < 0; }
  [[nodiscard]] bool settled() const { return streamsEnded() && child_.exited(); }

  // Only ever moves the deadline later.
  void extendDeadline(Clock::time_point candidate) { deadline_ = std::max(deadline_, candidate); }

  // Handles what is ready within `timeout`; false when nothing was.
  bool waitForEvents(std::chrono::milliseconds timeout) {
    std::array<pollfd, 4> fds{};
    std::size_t count = 0;
    const auto watch = [&](int fd, short events) {
      if (fd >= 0) {
        fds[count++] = {fd, events, 0};
      }
    };
    watch(streams_[0].fd.get(), POLLIN);
    watch(streams_[1].fd.get(), POLLIN);
    watch(input_.get(), POLLOUT);
    // Readable for good once the child has exited (it stays unreaped).
    watch(child_.exited() ? -1 : child_.exitDescriptor(), POLLIN);
    const int ready = ::poll(fds.data(), count, static_cast<int>(std::min<std::int64_t>(timeout.count(), INT32_MAX)));
    if (ready < 0) {
      if (errno == EINTR) {
        return true;
      }
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      const int fd = fds[i].fd;
      if (fd == streams_[0].fd.get()) {
        drain(streams_[0]);
      } else if (fd == streams_[1].fd.get()) {
        drain(streams_[1]);
      } else if (fd == input_.get()) {
        feedInput();
      } else {
        child_.checkExit();
      }
    }
    return ready > 0;
  }

  // The deadline has passed, but the child's last events may have raced the
  // clock: what is already there is taken in without waiting (a full pipe
  // takes one round, its end of file the next). True when the run may go on:
  // it has in fact settled, or its streams ended just now and the child has
  // its own bound to exit.
  bool lastLook() {
    constexpr int rounds = 3;
    for (int round = 0; round < rounds && !settled() && waitForEvents(std::chrono::milliseconds(0)); ++round) {
    }
    return settled() || Clock::now() < deadline_;
  }

  // Past the limit, the input is given up and the child's whole group is
  // asked to end, so that nothing the child started runs on as root; also
  // when the child has exited and a descendant still holds its output. The
  // loop goes on draining for the grace, so that a group busy writing can
  // end.
  void beginTermination() {
    terminating_ = true;
    input_.reset();
    inputBytes_ = {};
    child_.signalGroup(SIGTERM);
    deadline_ = Clock::now() + limits_.terminationGrace;
  }

  // Reads what is there; at end of file the stream is closed.
  void drain(OutputStream& stream) {
    for (std::size_t turn = 0; turn < readTurn;) {
      // Once over the limit, reads land in the spare room and are not kept.
      const std::size_t allowed = overflowed_ ? 0 : roomFor(stream);
      const std::size_t wanted = overflowed_ ? readChunk : std::min(readChunk, allowed + 1);
      const ssize_t count = ::read(stream.fd.get(), stream.bytes.spare(wanted).data(), wanted);
      if (count < 0) {
        if (errno == EINTR) {
          continue;
        }
        if (errno == EAGAIN) {
          return;
        }
        throw std::system_error(errno, std::generic_category(), "read");
      }
      if (count == 0) {
        stream.fd.reset();
        // Once both streams have ended, the child's exit gets a bound of its
        // own, so that one that closes them just before the limit and exits
        // just after it has finished, not timed out.
        if (streamsEnded() && !terminating_) {
          extendDeadline(Clock::now() + limits_.terminationGrace);
        }
        return;
      }
      turn += static_cast<std::size_t>(count);
      if (overflowed_) {
        continue;
      }
      stream.bytes.commit(static_cast<std::size_t>(count));
      if (static_cast<std::size_t>(count) > allowed) {
        // Nothing beyond the limit is kept; the child is still drained.
        overflowed_ = true;
        streams_[0].bytes.release();
        streams_[1].bytes.release();
      }
    }
  }

  [[nodiscard]] std::size_t roomFor(const OutputStream& stream) const {
    const std::size_t total = streams_[0].bytes.size() + streams_[1].bytes.size();
    return std::min(limits_.maximumStreamBytes - std::min(limits_.maximumStreamBytes, stream.bytes.size()),
                    limits_.maximumCaptureBytes - std::min(limits_.maximumCaptureBytes, total));
  }

  void feedInput() {
    while (!inputBytes_.empty()) {
      const ssize_t count = ::write(input_.get(), inputBytes_.data(), std::min(writeChunk, inputBytes_.size()));
      if (count < 0) {
        if (errno == EINTR) {
          continue;
        }
        if (errno == EAGAIN) {
          return;
        }
        // The child closed its input or exited: the rest cannot be
        // delivered, and the run goes on to its outcome.
        break;
      }
      inputBytes_.remove_prefix(static_cast<std::size_t>(count));
    }
    closeInput();
  }

  // The time limit runs from the moment the input is closed.
  void closeInput() {
    input_.reset();
    inputBytes_ = {};
    extendDeadline(Clock::now() + limits_.timeLimit);
  }

  ChildProcess& child_;
  UniqueFd input_;
  std::string_view inputBytes_;
  const ExecutionLimits& limits_;
  std::array<OutputStream, 2> streams_;
  Clock::time_point deadline_;
  bool overflowed_ = false;
  bool terminating_ = false;
};

}  // namespace

ExecutionOutcome executeCommand(std::string_view judgedPath, std::span<const std::string> arguments,
                                std::optional<std::string_view> standardInput, const ExecutionLimits& limits) {
  // Only the absolute path judged is run: a relative one would be read
  // against the current directory a second time.
  if (!judgedPath.starts_with('/')) {
    return NotExecutable{};
  }
  const std::string resolved = resolveExecutablePath(std::string(judgedPath));
  if (!isExecutableFile(resolved)) {
    return NotExecutable{};
  }
  process::Pipe input = process::makePipe();
  process::Pipe output = process::makePipe();
  process::Pipe error = process::makePipe();
  std::optional<ChildProcess> child;
  try {
    child.emplace(
        ChildProcess::spawn(resolved, arguments, {input.readEnd.get(), output.writeEnd.get(), error.writeEnd.get()}));
  } catch (const process::SpawnFailed& failure) {
    return LaunchFailed{"cannot launch " + resolved + ": " + failure.what()};
  }
  // Only the child holds these now, so end of file means it (and whatever
  // inherited them) closed them.
  input.readEnd.reset();
  output.writeEnd.reset();
  error.writeEnd.reset();

  const process::SigpipeGuard sigpipeGuard;
  Execution execution(*child, std::move(input.writeEnd), std::move(output.readEnd), std::move(error.readEnd),
                      standardInput.value_or(std::string_view()), limits);
  return execution.run();
}

}  // namespace ulmik::runner
