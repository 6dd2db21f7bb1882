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
#include "runner/authorization.h"
#include "runner/execute_command.h"

namespace ulmik::runner {

// The failure status and the standard-error bytes of the failure replies
// are the wire contract's.
using contract::executableNotFoundMarker;
using contract::failureStatus;
using contract::helperTimeoutMarker;
using contract::notAuthorizedMarker;
using contract::outputTooLargeMarker;
using contract::policyDeniedMarker;

struct RunReply {
  std::int64_t status = failureStatus;
  process::ByteBuffer standardOutput;
  process::ByteBuffer standardError;
  // The action the request was authorized for and the answer; notAsked
  // (and no action) for a request the policy refused.
  AuthorizationRecord authorization;
};

using ReplyHandler = std::function<void(RunReply&&)>;

// Asks the policy; for an allowed request asks `authorizer` (before
// anything is resolved or started) and runs the executable the policy
// judged only on its yes; calls `reply` exactly once, on this thread, with
// the outcome. A null `authorizer` is a build without an authorization
// step: the request runs as the policy allows it, its record says
// notAsked. Refusals and failures are replies with status -1, empty output
// and a marker (or the launch error) as error bytes.
void runCommand(std::string_view executablePath, std::span<const std::string> arguments,
                std::optional<std::string_view> standardInput, const ReplyHandler& reply,
                const ExecutionLimits& limits = defaultExecutionLimits, Authorizer* authorizer = nullptr);

// The reply for an outcome.
RunReply replyFor(ExecutionOutcome&& outcome);

}  // namespace ulmik::runner
