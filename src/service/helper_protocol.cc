#include "service/helper_protocol.h"

#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "contract/helper_contract.h"

namespace ulmik::service {
namespace {

using ipc::ByteArray;

void sendRunReply(ipc::MethodCall& call, std::int64_t status, std::string_view output, std::string_view error) {
  call.reply({status, ByteArray{output}, ByteArray{error}});
}

// A reply that cannot be made or sent (no memory, say) is replaced by the
// failure, with its reason; if that cannot be sent either, the connection
// answers with a D-Bus error.
void replyToRun(ipc::MethodCall& call, const runner::RunReply& result) {
  try {
    sendRunReply(call, result.status, result.standardOutput.view(), result.standardError.view());
  } catch (const std::exception& e) {
    sendRunReply(call, contract::failureStatus, {}, std::string("cannot send the reply: ") + e.what());
  }
}

// One answer: should the empty reply fail (no memory, a closed peer), the
// exported table answers the call with a D-Bus error instead, once.
void ping(UlmikPrivilegedHelperXPCProtocol& tool, ipc::MethodCall& call) {
  tool.pingWithReply([&] { call.reply({}); });
}

void run(UlmikPrivilegedHelperXPCProtocol& tool, ipc::MethodCall& call, bool withInput, const AuditedPeer* audited) {
  std::string_view path;
  std::vector<std::string> arguments;
  std::optional<std::string_view> input;
  try {
    path = call.readText();
    arguments = call.readTextArray();
    if (withInput) {
      input = call.readByteArray();
    }
  } catch (const std::exception& e) {
    // Typing has passed, so only the bus library's own failure lands here.
    sendRunReply(call, contract::failureStatus, {}, std::string("cannot decode the request: ") + e.what());
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  const runner::ReplyHandler reply = [&](runner::RunReply&& result) {
    const auto duration =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    // Written before the reply leaves: a client that has its answer has its
    // entry, even if the helper is stopped at once.
    if (audited != nullptr) {
      auditRequest(*audited,
                   {withInput ? contract::runExecutableWithInputMethod : contract::runExecutableMethod, path, arguments,
                    result.status, result.standardOutput.view(), result.standardError.view(), duration,
                    result.authorization.actionId, runner::answerText(result.authorization.answer)});
    }
    replyToRun(call, result);
  };
  if (withInput) {
    tool.runExecutableAtPath(path, arguments, input, reply);
  } else {
    tool.runExecutableAtPath(path, arguments, reply);
  }
}

}  // namespace

ipc::ExportedInterface makeHelperInterface(const std::shared_ptr<UlmikPrivilegedHelperXPCProtocol>& tool,
                                           const std::shared_ptr<const AuditedPeer>& audited) {
  const std::vector<ipc::Parameter> runReply = {{"status", "x"}, {"standardOutput", "ay"}, {"standardError", "ay"}};
  return {contract::objectPath,
          contract::interfaceName,
          {
              {contract::pingMethod, {}, {}, [tool](ipc::MethodCall& call) { ping(*tool, call); }},
              {contract::runExecutableMethod,
               {{"path", "s"}, {"arguments", "as"}},
               runReply,
               [tool, audited](ipc::MethodCall& call) { run(*tool, call, false, audited.get()); }},
              {contract::runExecutableWithInputMethod,
               {{"path", "s"}, {"arguments", "as"}, {"standardInput", "ay"}},
               runReply,
               [tool, audited](ipc::MethodCall& call) { run(*tool, call, true, audited.get()); }},
          }};
}

void UlmikPrivilegedHelperTool::pingWithReply(const std::function<void()>& reply) { reply(); }

void UlmikPrivilegedHelperTool::runExecutableAtPath(std::string_view path, std::span<const std::string> arguments,
                                                    const runner::ReplyHandler& reply) {
  runner::runCommand(path, arguments, std::nullopt, reply, limits_, authorizer_.get());
}

void UlmikPrivilegedHelperTool::runExecutableAtPath(std::string_view path, std::span<const std::string> arguments,
                                                    std::optional<std::string_view> standardInputData,
                                                    const runner::ReplyHandler& reply) {
  runner::runCommand(path, arguments, standardInputData, reply, limits_, authorizer_.get());
}

}  // namespace ulmik::service
