// The few D-Bus messages a client of the helper writes and reads, by hand:
// one method call out, its reply (or error) back. The setgid client makes
// exactly one call per run, and loading libsystemd for it (with libgcrypt,
// liblzma, libzstd, liblz4, libcap and libgpg-error behind it) was 40% of
// that program's start, so the client side speaks the wire format itself.
// The helper's side stays sd-bus.
//
// Writes the native little-endian form; reads either byte order, since a
// D-Bus peer may send either. Pure functions, no I/O: every byte read
// is checked against the message's own lengths first, and a message that
// is no well-formed D-Bus message is refused with a reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace ulmik::ipc::dbus {

// D-Bus's limits: one message at most 128 MiB, one array 64 MiB.
inline constexpr std::size_t maximumMessageSize = std::size_t{128} * 1024 * 1024;
inline constexpr std::size_t maximumArraySize = std::size_t{64} * 1024 * 1024;
// What every message starts with; it names the length of the rest.
inline constexpr std::size_t fixedHeaderSize = 16;

// Why `text` is no D-Bus string (valid UTF-8 without NUL, and no Unicode
// noncharacter, which sd-bus refuses too), naming it as `what` ("the path",
// "argument 2"); none when it is one.
std::optional<std::string> whyNotDbusString(std::string_view text, std::string_view what);

// The body of a call, its values appended in order; the signature grows
// with them.
class Body {
 public:
  void appendString(std::string_view text);
  void appendStringArray(std::span<const std::string> texts);
  void appendByteArray(std::string_view bytes);
  [[nodiscard]] const std::string& signature() const { return signature_; }
  [[nodiscard]] const std::string& bytes() const { return bytes_; }
  // Why no message can carry this body (an array over 64 MiB, or a body
  // that leaves no room in 128 MiB for the header); none when one can.
  [[nodiscard]] std::optional<std::string> tooLarge() const;

 private:
  void align(std::size_t boundary);
  void appendUint32(std::uint32_t value);
  void appendStringValue(std::string_view text);  // without its signature
  std::string signature_;
  std::string bytes_;
  std::size_t largestArray_ = 0;
};

struct CallHeader {
  std::uint32_t serial = 1;
  std::string_view path;
  std::string_view interface;
  std::string_view member;
};

// The whole method call, ready to send. The caller has checked that the
// body's strings and the header's names are D-Bus strings.
std::string encodeMethodCall(const CallHeader& header, const Body& body);

// The total size of the message whose first fixedHeaderSize bytes are
// `head`, or why those bytes start no message.
std::variant<std::size_t, std::string> messageSize(std::string_view head);

struct Message {
  enum class Type : std::uint8_t { invalid = 0, methodCall = 1, methodReturn = 2, error = 3, signal = 4 };
  Type type = Type::invalid;
  bool bigEndian = false;
  std::optional<std::uint32_t> replySerial;
  std::string signature;
  std::string errorName;
  std::string_view body;  // within the message parsed
};

// The header of a whole message (as long as messageSize said), and a view
// of its body; or why it is malformed. A field of a type no header field
// has is refused; fields of no meaning here are skipped.
std::variant<Message, std::string> parseMessage(std::string_view data);

struct RunReplyBody {
  std::int64_t status = -1;
  std::string_view standardOutput;
  std::string_view standardError;
};

// The helper's answer to a run: signature "xayay", nothing after it.
std::variant<RunReplyBody, std::string> readRunReply(const Message& message);

// An error's text: the body's first value when it is a string.
std::string errorMessageOf(const Message& message);

}  // namespace ulmik::ipc::dbus
