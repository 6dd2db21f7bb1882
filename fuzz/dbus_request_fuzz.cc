// Fuzzes the decoding of requests: each input becomes the body (and, from
// its first bytes, the method and the body signature) of one D-Bus method
// call, sent over a real socket to a connection that serves the helper's
// interface. The tool behind it here only records what reaches it; the
// point is that no body, however malformed, crashes or hangs the decoding.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "contract/helper_contract.h"
#include "platform/ipc/connection.h"
#include "service/helper_protocol.h"

namespace {

class RecordingTool final : public ulmik::service::UlmikPrivilegedHelperXPCProtocol {
 public:
  void pingWithReply(const std::function<void()>& reply) override { reply(); }
  void runExecutableAtPath(std::string_view path, std::span<const std::string> arguments,
                           const ulmik::runner::ReplyHandler& reply) override {
    runExecutableAtPath(path, arguments, std::nullopt, reply);
  }
  void runExecutableAtPath(std::string_view path, std::span<const std::string> arguments,
                           std::optional<std::string_view> input, const ulmik::runner::ReplyHandler& reply) override {
    // Touch every byte, so that a bad view would be caught by the sanitizers.
    std::size_t sum = path.size() + (input ? input->size() : 0);
    for (const std::string& a : arguments) {
      sum += a.size();
    }
    ulmik::runner::RunReply result;
    result.status = static_cast<std::int64_t>(sum);
    result.standardOutput.append(path);
    result.standardError.append(input.value_or(""));
    reply(std::move(result));
  }
};

void put32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<char>((value >> (8U * static_cast<unsigned>(i))) & 0xFFU));
  }
}

void pad(std::string& out, std::size_t alignment) {
  while (out.size() % alignment != 0) {
    out.push_back('\0');
  }
}

// One header field (code, signature of its variant, text value).
void field(std::string& out, char code, char type, std::string_view value) {
  pad(out, 8);
  out.push_back(code);
  out.push_back(1);
  out.push_back(type);
  out.push_back('\0');
  if (type == 'g') {
    out.push_back(static_cast<char>(value.size()));
  } else {
    put32(out, static_cast<std::uint32_t>(value.size()));
  }
  out.append(value);
  out.push_back('\0');
}

std::string methodCall(std::string_view member, std::string_view signature, std::string_view body) {
  std::string fields;
  field(fields, 1, 'o', ulmik::contract::objectPath);
  field(fields, 2, 's', ulmik::contract::interfaceName);
  field(fields, 3, 's', member);
  if (!signature.empty()) {
    field(fields, 8, 'g', signature);
  }
  // Offsets of the fields array are relative to the message start (16).
  std::string message = "l";
  message.push_back(1);  // method call
  message.push_back(0);  // flags
  message.push_back(1);  // protocol version
  put32(message, static_cast<std::uint32_t>(body.size()));
  put32(message, 1);  // serial
  put32(message, static_cast<std::uint32_t>(fields.size()));
  message += fields;
  pad(message, 8);
  message.append(body);
  return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  static constexpr std::string_view members[] = {ulmik::contract::pingMethod, ulmik::contract::runExecutableMethod,
                                                 ulmik::contract::runExecutableWithInputMethod, "Other"};
  static constexpr std::string_view signatures[] = {"", "sas", "sasay", "s", "as", "ay", "sasayx", "v", "a{ss}", "sx"};
  const std::string_view member = members[data[0] % 4];
  const std::string_view signature = signatures[data[1] % 10];
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return 0;
  }
  ulmik::ipc::Connection connection(ulmik::process::UniqueFd(fds[0]), ulmik::ipc::Peer{});
  connection.setExportedInterface(ulmik::service::makeHelperInterface(std::make_shared<RecordingTool>()));
  connection.resume();
  std::thread server([&] { connection.serve(); });

  const std::string uid = std::to_string(::getuid());
  std::string hexUid;
  for (const char c : uid) {
    static constexpr char digits[] = "0123456789abcdef";
    hexUid.push_back(digits[static_cast<unsigned char>(c) >> 4U]);
    hexUid.push_back(digits[static_cast<unsigned char>(c) & 0x0FU]);
  }
  const std::string stream =
      std::string(1, '\0') + "AUTH EXTERNAL " + hexUid + "\r\nBEGIN\r\n" + methodCall(member, signature, body);
  const ssize_t written = ::send(fds[1], stream.data(), stream.size(), MSG_NOSIGNAL);
  static_cast<void>(written);
  ::shutdown(fds[1], SHUT_WR);
  char sink[4096];
  while (::read(fds[1], sink, sizeof sink) > 0) {
  }
  ::close(fds[1]);
  server.join();
  return 0;
}
