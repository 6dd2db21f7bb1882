// What an admitted client can call on the helper, and the exported object
// that answers: ping, and the two run methods, which forward to runCommand.
//
// On the wire (peer-to-peer D-Bus), object /com/ulmik/PrivilegedHelper,
// interface com.ulmik.PrivilegedHelper:
//   Ping                    ()          -> ()
//   RunExecutable           (s, as)     -> (x, ay, ay)
//   RunExecutableWithInput  (s, as, ay) -> (x, ay, ay)
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/ipc/exported_interface.h"
#include "runner/run_command.h"

namespace ulmik::service {

inline constexpr std::string_view helperObjectPath = "/com/ulmik/PrivilegedHelper";
inline constexpr std::string_view helperInterfaceName = "com.ulmik.PrivilegedHelper";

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

// The interface with the argument types each method accepts; built anew for
// every accepted connection.
ipc::ExportedInterface makeHelperInterface();

// The exported object of one connection. Holds nothing; instances share
// nothing.
class UlmikPrivilegedHelperTool final : public UlmikPrivilegedHelperXPCProtocol, public ipc::ExportedObject {
 public:
  explicit UlmikPrivilegedHelperTool(runner::ExecutionLimits limits = runner::defaultExecutionLimits)
      : limits_(limits) {}

  void pingWithReply(const std::function<void()>& reply) override;
  void runExecutableAtPath(std::string_view path, std::span<const std::string> arguments,
                           const runner::ReplyHandler& reply) override;
  void runExecutableAtPath(std::string_view path, std::span<const std::string> arguments,
                           std::optional<std::string_view> standardInputData,
                           const runner::ReplyHandler& reply) override;

  // ipc::ExportedObject: the wire methods.
  void ping(const std::function<void()>& reply) override { pingWithReply(reply); }
  void run(std::string_view path, std::span<const std::string> arguments, std::optional<std::string_view> standardInput,
           const std::function<void(const ipc::RunReplyBytes&)>& reply) override;

 private:
  runner::ExecutionLimits limits_;
};

}  // namespace ulmik::service
