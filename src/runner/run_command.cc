#include "runner/run_command.h"

#include <exception>
#include <variant>

#include "policy/command_policy.h"

namespace ulmik::runner {
namespace {

RunReply failure(std::string_view errorBytes) {
  RunReply reply;
  reply.standardError.append(errorBytes);
  return reply;
}

template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace

RunReply replyFor(ExecutionOutcome&& outcome) {
  return std::visit(Overloaded{
                        [](NotExecutable&) { return failure(executableNotFoundMarker); },
                        [](LaunchFailed& launch) { return failure(launch.description); },
                        [](TimedOut&) { return failure(helperTimeoutMarker); },
                        [](OutputTooLarge&) { return failure(outputTooLargeMarker); },
                        [](Finished& finished) {
                          return RunReply{finished.status, std::move(finished.output), std::move(finished.error), {}};
                        },
                    },
                    outcome);
}

void runCommand(std::string_view executablePath, std::span<const std::string> arguments,
                std::optional<std::string_view> standardInput, const ReplyHandler& reply, const ExecutionLimits& limits,
                Authorizer* authorizer) {
  RunReply result;
  AuthorizationRecord record;
  try {
    // The path the policy judged is the path run: the request's path is
    // read (against the current directory) once, so a directory changed
    // meanwhile cannot turn an allowed tool into another file.
    std::optional<policy::AllowedRequest> allowed = policy::allowedRequest(executablePath, arguments);
    if (!allowed) {
      result = failure(policyDeniedMarker);
    } else {
      record.actionId = actionIdFor(allowed->action);
      if (authorizer != nullptr) {
        const std::string actionId = record.actionId;
        record = authorizer->authorize({actionId, std::move(allowed->action)});
        record.actionId = actionId;  // the record names the action asked, whatever the authorizer says
      }
      const bool mayRun = authorizer == nullptr || record.answer == AuthorizationAnswer::yes;
      result = mayRun ? replyFor(executeCommand(allowed->executable, arguments, standardInput, limits))
                      : failure(notAuthorizedMarker);
    }
  } catch (const std::exception& e) {
    // Out of descriptors or memory: still exactly one reply, shaped like a
    // launch failure, with the reason.
    result = failure(e.what());
  }
  result.authorization = std::move(record);
  reply(std::move(result));
}

}  // namespace ulmik::runner
