// Turns one run request into exactly one reply.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/process/byte_buffer.h"
#include "runner/execute_command.h"

namespace ulmik::runner {

inline constexpr std::int64_t failureStatus = -1;

// Standard-error bytes of the failure replies.
inline constexpr std::string_view policyDeniedMarker = "policy_denied";
inline constexpr std::string_view executableNotFoundMarker = "executable_not_found";
inline constexpr std::string_view helperTimeoutMarker = "helper_timeout";
inline constexpr std::string_view outputTooLargeMarker = "output_too_large";

struct RunReply {
  std::int64_t status = failureStatus;
  process::ByteBuffer standardOutput;
  process::ByteBuffer standardError;
};

using ReplyHandler = std::function<void(RunReply&&)>;

// Asks the policy, runs the executable it judged if the request is allowed,
// and calls `reply` exactly once, on this thread, with the outcome. Refusals and failures are
// replies with status -1, empty output and a marker (or the launch error)
// as error bytes.
void runCommand(std::string_view executablePath, std::span<const std::string> arguments,
                std::optional<std::string_view> standardInput, const ReplyHandler& reply,
                const ExecutionLimits& limits = defaultExecutionLimits);

// The reply for an outcome.
RunReply replyFor(ExecutionOutcome&& outcome);

}  // namespace ulmik::runner
