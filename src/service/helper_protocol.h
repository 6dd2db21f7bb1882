// What an admitted client can call on the helper: the table of the helper's
// interface (one row per method: its name, its arguments and reply values,
// named, and the handler that reads the arguments, calls the tool object
// and replies), and the tool object, which forwards runs to runCommand.
// Where the interface is and what its methods are called is the wire
// contract's (contract/helper_contract.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/ipc/exported_interface.h"
#include "runner/run_command.h"
#include "service/audit_trail.h"

namespace ulmik::service {

// The protocol, as the client application declares it too.
class UlmikPrivilegedHelperXPCProtocol {
 public:
  virtual ~UlmikPrivilegedHelperXPCProtocol() = default;
  virtual void pingWithReply(const std::function<void()>& reply) = 0;
  virtual void runExecutableAtPath(std::string_view path, std::span<const std::string> arguments,
                                   const runner::ReplyHandler& reply) = 0;
  virtual void runExecutableAtPath(std::string_view path, std::span<const std::string> arguments,
                                   std::optional<std::string_view> standardInputData,
                                   const runner::ReplyHandler& reply) = 0;
};

// The tool object of one connection. Holds only its connection's
// authorizer (none: a build that asks no authority); instances share
// nothing.
class UlmikPrivilegedHelperTool final : public UlmikPrivilegedHelperXPCProtocol {
 public:
  explicit UlmikPrivilegedHelperTool(runner::ExecutionLimits limits = runner::defaultExecutionLimits,
                                     std::unique_ptr<runner::Authorizer> authorizer = nullptr)
      : limits_(limits), authorizer_(std::move(authorizer)) {}

  void pingWithReply(const std::function<void()>& reply) override;
  void runExecutableAtPath(std::string_view path, std::span<const std::string> arguments,
                           const runner::ReplyHandler& reply) override;
  void runExecutableAtPath(std::string_view path, std::span<const std::string> arguments,
                           std::optional<std::string_view> standardInputData,
                           const runner::ReplyHandler& reply) override;

 private:
  runner::ExecutionLimits limits_;
  std::unique_ptr<runner::Authorizer> authorizer_;
};

// The helper's interface with `tool` behind its methods; built anew for
// every accepted connection. Every call gets exactly one ordinary reply
// while the connection stands, also when its arguments cannot be read or
// its reply cannot be sent (then status -1 and the reason).
// With `audited`, every run request is written to the audit trail as that
// peer's (audit_trail.h).
ipc::ExportedInterface makeHelperInterface(
    const std::shared_ptr<UlmikPrivilegedHelperXPCProtocol>& tool = std::make_shared<UlmikPrivilegedHelperTool>(),
    const std::shared_ptr<const AuditedPeer>& audited = nullptr);

}  // namespace ulmik::service
