#include "service/helper_protocol.h"

namespace ulmik::service {

ipc::ExportedInterface makeHelperInterface() {
  return {std::string(helperObjectPath),
          std::string(helperInterfaceName),
          {
              {"Ping", "", "", ipc::MethodKind::ping},
              {"RunExecutable", "sas", "xayay", ipc::MethodKind::run},
              {"RunExecutableWithInput", "sasay", "xayay", ipc::MethodKind::runWithInput},
          }};
}

void UlmikPrivilegedHelperTool::pingWithReply(const std::function<void()>& reply) { reply(); }

void UlmikPrivilegedHelperTool::runExecutableAtPath(std::string_view path, std::span<const std::string> arguments,
                                                    const runner::ReplyHandler& reply) {
  runner::runCommand(path, arguments, std::nullopt, reply, limits_);
}

void UlmikPrivilegedHelperTool::runExecutableAtPath(std::string_view path, std::span<const std::string> arguments,
                                                    std::optional<std::string_view> standardInputData,
                                                    const runner::ReplyHandler& reply) {
  runner::runCommand(path, arguments, standardInputData, reply, limits_);
}

void UlmikPrivilegedHelperTool::run(std::string_view path, std::span<const std::string> arguments,
                                    std::optional<std::string_view> standardInput,
                                    const std::function<void(const ipc::RunReplyBytes&)>& reply) {
  const runner::ReplyHandler forward = [&](runner::RunReply&& result) {
    reply({result.status, result.standardOutput.view(), result.standardError.view()});
  };
  if (standardInput) {
    runExecutableAtPath(path, arguments, standardInput, forward);
  } else {
    runExecutableAtPath(path, arguments, forward);
  }
}

}  // namespace ulmik::service
