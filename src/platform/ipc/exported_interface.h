// What a connection exports: the methods of one D-Bus interface at one
// object path, each with its argument and reply signature, and the object
// whose methods answer them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ulmik::ipc {

// The three kinds of method the helper's contract has.
enum class MethodKind { ping, run, runWithInput };

struct ExportedMethod {
  std::string name;
  std::string argumentSignature;  // D-Bus typing refuses every other message
  std::string replySignature;
  MethodKind kind;
};

struct ExportedInterface {
  std::string objectPath;
  std::string interfaceName;
  std::vector<ExportedMethod> methods;
};

struct RunReplyBytes {
  std::int64_t status;
  std::string_view standardOutput;
  std::string_view standardError;
};

// The object behind the interface. Each method calls its reply handler
// exactly once before it returns, on the connection's thread.
class ExportedObject {
 public:
  virtual ~ExportedObject() = default;
  virtual void ping(const std::function<void()>& reply) = 0;
  virtual void run(std::string_view path, std::span<const std::string> arguments,
                   std::optional<std::string_view> standardInput,
                   const std::function<void(const RunReplyBytes&)>& reply) = 0;
};

}  // namespace ulmik::ipc
