// What a connection exports: one D-Bus interface at one object path, as a
// table. Each row is a method: its name, its arguments and reply values
// (name and D-Bus type each; the names are what introspection shows), and
// the handler that reads the arguments, does the work and replies. The bus
// library's method table is built from these rows in one place
// (bus_exports.cc); nothing outside platform/ipc sees the bus library.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ulmik::ipc {

// One argument or reply value: its name and its D-Bus type ("s", "as", ...).
struct Parameter {
  std::string name;
  std::string type;
};

// A byte array ("ay") among the reply values; a plain integer is an "x".
struct ByteArray {
  std::string_view bytes;
};
using ReplyValue = std::variant<std::int64_t, ByteArray>;

// One method call while its handler runs. D-Bus typing has already refused
// a call whose arguments do not match the row, so a read fails only when
// the bus library itself does (no memory). Failures throw std::system_error
// with the library's errno.
class MethodCall {
 public:
  // The next argument, in the row's order. Views stay valid while the
  // handler runs.
  virtual std::string_view readText() = 0;               // s
  virtual std::vector<std::string> readTextArray() = 0;  // as
  virtual std::string_view readByteArray() = 0;          // ay
  // Sends the reply: `values` in the order and types of the row's reply.
  virtual void reply(std::initializer_list<ReplyValue> values) = 0;

 protected:
  MethodCall() = default;
  ~MethodCall() = default;
  MethodCall(const MethodCall&) = default;
  MethodCall& operator=(const MethodCall&) = default;
};

// Runs on the connection's thread and replies exactly once before it
// returns. An exception it lets out ends the call with a D-Bus error reply
// instead (the errno of a std::system_error, else an internal error).
using MethodHandler = std::function<void(MethodCall&)>;

struct ExportedMethod {
  std::string name;
  std::vector<Parameter> arguments;
  std::vector<Parameter> reply;
  MethodHandler handler;
};

struct ExportedInterface {
  std::string objectPath;
  std::string interfaceName;
  std::vector<ExportedMethod> methods;
};

}  // namespace ulmik::ipc
