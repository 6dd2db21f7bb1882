// Runs one allowed request as a child process and captures its output.
//
// How the runner reports errors: every way a request can end, its failures
// included (not executable, not launched, timed out, too much output), is a
// value, an ExecutionOutcome, and runCommand makes exactly one reply of it.
// Only the machine itself failing (no descriptors or memory left, a system
// call on our own child refused) arrives as the process layer's exception,
// which runCommand answers with the same one-reply shape.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runner/execution_outcome.h"

namespace ulmik::runner {

struct ExecutionLimits {
  // How long both output streams may take to end (and the child to exit),
  // counted from the moment the input is closed; feeding the input is
  // bounded by the same time.
  std::chrono::milliseconds timeLimit{std::chrono::seconds(60)};
  // After SIGTERM, how long the child's group has before SIGKILL. Also how
  // long a child whose streams have both ended may take to exit, should
  // that reach past the time limit.
  std::chrono::milliseconds terminationGrace{std::chrono::seconds(10)};
  // What one reply can carry: each stream, and both together.
  std::size_t maximumStreamBytes = std::size_t{64} << 20U;
  std::size_t maximumCaptureBytes = std::size_t{127} << 20U;
};

inline constexpr ExecutionLimits defaultExecutionLimits{};

// Runs `judgedPath`, the absolute path the policy judged: resolves its
// symbolic links, checks that it is an executable file, runs it with
// `arguments` unchanged in a session of its own, writes `standardInput` (if
// any) to its input and closes it, and captures both output streams until
// they end. A relative path is never read against the current directory: it
// gives NotExecutable. Past the time limit the child's whole process group
// is ended. Blocks the calling thread; every descriptor and the child are
// released on return.
ExecutionOutcome executeCommand(std::string_view judgedPath, std::span<const std::string> arguments,
                                std::optional<std::string_view> standardInput,
                                const ExecutionLimits& limits = defaultExecutionLimits);

}  // namespace ulmik::runner
