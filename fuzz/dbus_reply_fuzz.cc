// Fuzzes the client's own D-Bus reader: each input is read as one message
// from the helper (its size from its first bytes, its header, a run's
// reply or an error's text), so that no bytes, however malformed, read
// outside the message or crash the client. Then the same bytes, cut into
// words, are written as a call and read back: the writer's output must be
// a message the reader takes, with the body it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/ipc/dbus_message.h"

namespace dbus = ulmik::ipc::dbus;

namespace {

volatile std::size_t sink = 0;

std::size_t touch(std::string_view bytes) {
  std::size_t sum = 0;
  for (const char c : bytes) {
    sum += static_cast<unsigned char>(c);
  }
  return sum;
}

void readAsReply(std::string_view data) {
  const auto size = dbus::messageSize(data);
  if (!std::holds_alternative<std::size_t>(size) || std::get<std::size_t>(size) > data.size()) {
    return;
  }
  const auto parsed = dbus::parseMessage(data.substr(0, std::get<std::size_t>(size)));
  if (!std::holds_alternative<dbus::Message>(parsed)) {
    return;
  }
  const auto& message = std::get<dbus::Message>(parsed);
  std::size_t sum = touch(message.body) + touch(dbus::errorMessageOf(message));
  const auto run = dbus::readRunReply(message);
  if (const auto* values = std::get_if<dbus::RunReplyBody>(&run)) {
    sum += touch(values->standardOutput) + touch(values->standardError);
  }
  sink = sink + sum;  // keeps the reads from being optimised away
}

void writeAndReadBack(std::string_view data) {
  std::vector<std::string> words;
  std::string_view rest = data;
  while (!rest.empty() && words.size() < 64) {
    const std::size_t cut = rest.find('\n');
    words.emplace_back(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  dbus::Body body;
  body.appendString(words.empty() ? std::string() : words.front());
  body.appendStringArray(words);
  body.appendByteArray(data);
  const std::string message = dbus::encodeMethodCall({1, "/com/example/Path", "com.example.Interface", "Method"}, body);
  const auto parsed = dbus::parseMessage(message);
  if (!std::holds_alternative<dbus::Message>(parsed)) {
    std::abort();
  }
  const auto& read = std::get<dbus::Message>(parsed);
  if (read.type != dbus::Message::Type::methodCall || read.signature != "sasay" || read.body != body.bytes()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  readAsReply(bytes);
  writeAndReadBack(bytes);
  return 0;
}
