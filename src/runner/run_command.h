// Turns one run request into exactly one reply.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "contract/helper_contract.h"
#include "platform/process/byte_buffer.h"
#include "runner/execute_command.h"

namespace ulmik::runner {

// The failure status and the standard-error bytes of the failure replies
// are the wire contract's.
using contract::executableNotFoundMarker;
using contract::failureStatus;
using contract::helperTimeoutMarker;
using contract::outputTooLargeMarker;
using contract::policyDeniedMarker;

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
