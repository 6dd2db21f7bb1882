// The client's own D-Bus: replies in both byte orders and the malformed
// ones a reader must refuse, built byte by byte here (sd-bus writes only
// its native order); then whole calls against a raw server on a socket
// pair, for what a real server may also send: other messages first, an
// error, a refused authentication. That the call itself is what sd-bus
// reads is shown by the in-process tests against an sd-bus server.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "one_connection_server.h"
#include "platform/ipc/client_call.h"
#include "platform/ipc/dbus_message.h"

namespace ulmik::ipc {
namespace {

using namespace std::string_literals;

// Values in one byte order, aligned from the message's start.
class Bytes {
 public:
  // `base` is the offset in the message at which this buffer's first byte will stand. Header
  // fields start right after the fixed header and pass its size; the head and the body pass 0, the
  // body because it starts on a multiple of 8.
  Bytes(bool big, std::size_t base) : big_(big), base_(base) {}
  Bytes& align(std::size_t boundary) {
    // Padding depends on the place in the message, not in this buffer: with base 16 and 19 bytes
    // written, aligning to 8 adds 5 zeros, as 35 goes up to 40.
    while ((base_ + data.size()) % boundary != 0) {
      data.push_back('\0');
    }
    return *this;
  }
  Bytes& number(std::size_t size, std::uint64_t value) {
    // D-Bus aligns a number to its own size, so the padding comes first and callers never write it
    // themselves.
    align(size);
    for (std::size_t i = 0; i < size; ++i) {
      // Big-endian takes the highest byte first: for the four-byte value 1 the shifts are 24, 16,
      // 8, 0, giving 00 00 00 01. Little-endian runs the shifts upwards and gives 01 00 00 00.
      const std::size_t shift = 8 * (big_ ? size - 1 - i : i);
      data.push_back(static_cast<char>((value >> shift) & 0xFFU));
    }
    return *this;
  }
  Bytes& u32(std::uint32_t value) { return number(4, value); }
  Bytes& string(const std::string& text) {
    // The length leaves out the closing zero byte, which is written all the same.
    u32(static_cast<std::uint32_t>(text.size()));
    data += text;
    data.push_back('\0');
    return *this;
  }
  Bytes& signature(const std::string& text) {
    // Unlike a string, a signature has a one-byte length and so no alignment; the text must stay
    // under 256 bytes for the cast to keep its length.
    data.push_back(static_cast<char>(text.size()));
    data += text;
    data.push_back('\0');
    return *this;
  }
  Bytes& byteArray(const std::string& bytes) {
    // Only the length is aligned. Bytes need no padding between them and no zero at the end, so
    // the contents may hold zeros.
    u32(static_cast<std::uint32_t>(bytes.size()));
    data += bytes;
    return *this;
  }
  // A header field: code, variant signature of one type, then `value`.
  Bytes& field(std::uint8_t code, char type, const std::function<void(Bytes&)>& value) {
    // Each field is a struct and starts on a multiple of 8. The reply serial, first at offset 16,
    // takes code, length 1, 'u' and a zero, then its number at 20 without padding: 8 bytes in all.
    align(8);
    data.push_back(static_cast<char>(code));
    signature(std::string(1, type));
    value(*this);
    return *this;
  }
  // Public so that a case can append raw bytes that no length counts, and `build` can join the
  // parts.
  std::string data;

 private:
  bool big_;
  std::size_t base_;
};

// The defaults describe a well-formed reply to a run, so a test changes just the part it is about.
// Lengths are not here: `build` works them out, and only `damage` can make them wrong.
struct Reply {
  bool big = false;
  std::uint8_t type = 2;  // a method return
  std::uint8_t version = 1;
  std::uint32_t serial = 7;
  // Has to equal the serial of the client's call for the reply to be taken as its answer. Empty
  // leaves the field out, as signals need.
  std::optional<std::uint32_t> replySerial = 1;
  std::string signature = "xayay";
  std::string errorName;
  // Extra header fields, after the usual ones.
  std::function<void(Bytes&)> moreFields = [](Bytes&) {};
  // The body; by default status 3, output "out", error "e\0rr".
  std::function<void(Bytes&)> body = [](Bytes& b) { b.number(8, 3).byteArray("out").byteArray("e\0rr"s); };
  // Applied to the finished message, to break it after the fact.
  std::function<void(std::string&)> damage = [](std::string&) {};
};

std::string build(const Reply& r) {
  // Fields and body are built before the head, because the head holds the length of both.
  Bytes fields(r.big, dbus::fixedHeaderSize);
  if (r.replySerial) {
    fields.field(5, 'u', [&](Bytes& b) { b.u32(*r.replySerial); });
  }
  if (!r.errorName.empty()) {
    fields.field(4, 's', [&](Bytes& b) { b.string(r.errorName); });
  }
  if (!r.signature.empty()) {
    fields.field(8, 'g', [&](Bytes& b) { b.signature(r.signature); });
  }
  r.moreFields(fields);
  Bytes body(r.big, 0);
  r.body(body);
  Bytes head(r.big, 0);
  head.data = {r.big ? 'B' : 'l', static_cast<char>(r.type), '\0', static_cast<char>(r.version)};
  // The field length is taken before the padding that follows the fields, which D-Bus does not
  // count in it.
  head.u32(static_cast<std::uint32_t>(body.data.size()))
      .u32(r.serial)
      .u32(static_cast<std::uint32_t>(fields.data.size()));
  std::string message = head.data + fields.data;
  // The outer remainder makes the padding 0 when the size is already a multiple of 8. The default
  // reply has 16 bytes of head and 19 of fields, so 35 is padded to 40; its body of 24 makes 64.
  message.append((8 - message.size() % 8) % 8, '\0');
  message += body.data;
  // Runs last, so the lengths in the head still describe the undamaged message.
  r.damage(message);
  return message;
}

// What reading `bytes` as the helper's reply to a run gives: the values,
// or the first problem found.
struct Read {
  std::int64_t status = 0;
  std::string out;
  std::string err;
  std::string problem;
};
Read readRun(const std::string& bytes) {
  Read read;
  // The same three steps a reply goes through: its size from the head, then the header, then the
  // values. Each gives either its result or a problem as a string, and the first problem ends the
  // reading, so a case's expected text also shows which check caught it.
  const auto size = dbus::messageSize(bytes);
  if (const auto* problem = std::get_if<std::string>(&size)) {
    read.problem = *problem;
    return read;
  }
  const auto parsed = dbus::parseMessage(bytes);
  if (const auto* problem = std::get_if<std::string>(&parsed)) {
    read.problem = *problem;
    return read;
  }
  const auto run = dbus::readRunReply(std::get<dbus::Message>(parsed));
  if (const auto* problem = std::get_if<std::string>(&run)) {
    read.problem = *problem;
    return read;
  }
  const auto& values = std::get<dbus::RunReplyBody>(run);
  // Copied into the result's own strings, which outlive the parsed message.
  read.status = values.status;
  read.out = values.standardOutput;
  read.err = values.standardError;
  return read;
}

TEST(DbusMessage, RepliesOfEitherByteOrderAndTheMalformedOnes) {
  struct Case {
    const char* name;
    Reply reply;
    std::string problem;  // empty: read as status 3, "out", "e\0rr"
  };
  const auto withBody = [](std::function<void(Bytes&)> body) {
    Reply r;
    r.body = std::move(body);
    return r;
  };
  const auto damaged = [](std::function<void(std::string&)> damage) {
    Reply r;
    r.damage = std::move(damage);
    return r;
  };
  Reply big;
  big.big = true;
  Reply unknownField;  // of a code no field has: skipped
  unknownField.moreFields = [](Bytes& b) { b.field(200, 's', [](Bytes& v) { v.string("later"); }); };
  Reply containerField;
  containerField.moreFields = [](Bytes& b) { b.field(200, 'a', [](Bytes& v) { v.u32(0); }); };
  Reply wrongType;
  // The usual field 5 is dropped first, so that the string is the only reply serial in the header.
  wrongType.replySerial.reset();
  wrongType.moreFields = [](Bytes& b) { b.field(5, 's', [](Bytes& v) { v.string("1"); }); };
  Reply version2;
  version2.version = 2;
  Reply serial0;
  serial0.serial = 0;
  Reply otherSignature;
  otherSignature.signature = "xay";
  // The body fits the shorter signature, so the signature itself is the only thing to refuse.
  otherSignature.body = [](Bytes& b) { b.number(8, 3).byteArray("out"); };
  Reply noSignature;
  // Drops field 8 while the default body stays, 24 bytes that nothing describes.
  noSignature.signature.clear();

  // The damaged offsets are those of the little-endian default. Bytes 4 to 7 hold the body length
  // and 12 to 15 the field length, so setting byte 7 to 0x08 adds 128 MiB and byte 15 to 0x10 adds
  // 256 MiB. The text "xayay" starts at 29 and its zero is at 34, so 6 past its start is 35, the
  // first padding byte. Changing the default fields moves that padding.
  const std::vector<Case> cases = {
      {"little-endian", Reply{}, ""},
      {"big-endian", big, ""},
      {"a field of unknown code", unknownField, ""},
      {"no byte order mark", damaged([](std::string& m) { m[0] = 'x'; }), "no byte order mark"},
      {"another protocol version", version2, "protocol version 2"},
      {"serial 0", serial0, "serial 0"},
      {"a shorter message than its header says", damaged([](std::string& m) { m.pop_back(); }),
       "a message of another length than its header says"},
      {"header fields over 64 MiB", damaged([](std::string& m) { m[15] = 0x10; }), "header fields over 64 MiB"},
      {"a body over 128 MiB", damaged([](std::string& m) { m[7] = 0x08; }), "a message over 128 MiB"},
      {"a field of a container type", containerField, "a header field that is not of one basic type"},
      {"the reply serial as a string", wrongType, "header field 5 of the wrong type"},
      {"padding that is not zeros", damaged([](std::string& m) { m[m.find("xayay") + 6] = 'p'; }),
       "padding after the header that is not zeros"},
      {"a body without a signature", noSignature, "a body without a signature"},
      {"a reply of another signature", otherSignature, "a reply of signature \"xay\", not \"xayay\""},
      {"an array longer than the body", withBody([](Bytes& b) { b.number(8, 3).byteArray("out").u32(5).data += "e"; }),
       "a reply body cut short or malformed"},
      {"an array over 64 MiB", withBody([](Bytes& b) { b.number(8, 3).u32(0x04000001); }),
       "a reply body cut short or malformed"},
      {"bytes after the values",
       withBody([](Bytes& b) { b.number(8, 3).byteArray("out").byteArray("e\0rr"s).data += "!"; }),
       "bytes after the reply's values"},
  };
  for (const Case& c : cases) {
    const Read read = readRun(build(c.reply));
    EXPECT_EQ(read.problem, c.problem) << c.name;
    if (c.problem.empty()) {
      EXPECT_EQ(read.status, 3) << c.name;
      EXPECT_EQ(read.out, "out") << c.name;
      EXPECT_EQ(read.err, "e\0rr"s) << c.name;
    }
  }
}

TEST(DbusMessage, NegativeStatusAndAnErrorsText) {
  for (const bool bigEndian : {false, true}) {
    Reply failed;
    failed.big = bigEndian;
    failed.body = [](Bytes& b) {
      // The cast gives 64 one bits, which must come back as the signed -1. The empty array is just
      // a length of 0.
      b.number(8, static_cast<std::uint64_t>(-1)).byteArray("").byteArray("helper_timeout");
    };
    const Read read = readRun(build(failed));
    EXPECT_EQ(read.problem, "");
    EXPECT_EQ(read.status, -1);
    EXPECT_EQ(read.err, "helper_timeout");

    Reply error;
    error.big = bigEndian;
    error.type = 3;
    error.errorName = "org.freedesktop.DBus.Error.InvalidArgs";
    error.signature = "s";
    error.body = [](Bytes& b) { b.string("Invalid arguments"); };
    const std::string bytes = build(error);
    const auto parsed = dbus::parseMessage(bytes);
    // The text after `<<` is evaluated only when the assertion fails, which is when `parsed` does
    // hold a string.
    ASSERT_TRUE(std::holds_alternative<dbus::Message>(parsed)) << std::get<std::string>(parsed);
    const auto& message = std::get<dbus::Message>(parsed);
    EXPECT_EQ(message.type, dbus::Message::Type::error);
    EXPECT_EQ(message.errorName, "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(dbus::errorMessageOf(message), "Invalid arguments");
  }
}

TEST(DbusMessage, WhatOneMessageCannotCarryIsSaidBeforeSending) {
  dbus::Body fits;
  // The limit itself is still allowed; one byte more is refused below.
  fits.appendByteArray(std::string(dbus::maximumArraySize, 'x'));
  EXPECT_EQ(fits.tooLarge(), std::nullopt);
  dbus::Body over;
  over.appendByteArray(std::string(dbus::maximumArraySize + 1, 'x'));
  EXPECT_EQ(over.tooLarge(), "an array over 64 MiB, which one D-Bus message cannot carry");
  dbus::Body both;
  // Each array fits alone. The string takes 4 bytes of length, its text and a zero, so the first
  // array is 3 bytes under 64 MiB. With both array lengths and the padding, the two make 128 MiB
  // and 8 bytes, so only the limit on the whole can refuse them.
  both.appendStringArray(std::vector<std::string>(1, std::string(dbus::maximumArraySize - 8, 'a')));
  both.appendByteArray(std::string(dbus::maximumArraySize, 'x'));
  EXPECT_EQ(both.tooLarge(), "a request over 128 MiB, which one D-Bus message cannot carry");
}

// A server that speaks raw bytes: takes one connection's authentication
// (answering with `authAnswer`), reads one whole call, sends `replies` and
// closes. An endless one sends its last answer over and over until the
// client hangs up.
class RawServer {
 public:
  RawServer(std::string authAnswer, std::string replies, bool endless = false)
      : server_("raw", [auth = std::move(authAnswer), out = std::move(replies), endless](int connection) {
          // Closes the connection on every return from `converse`; that close is what the client
          // sees as the server hanging up.
          const process::UniqueFd owned(connection);
          converse(owned.get(), auth, out, endless);
        }) {}
  [[nodiscard]] const char* path() const { return server_.path(); }

 private:
  static void converse(int server, const std::string& auth, const std::string& out, bool endless) {
    std::string in;
    std::array<char, 4096> buffer{};
    // The condition is tested before each read, since one read may already have brought more than
    // was waited for. False means the client hung up or the read failed.
    const auto readUntil = [&](const std::function<bool()>& enough) {
      while (!enough()) {
        const ssize_t got = ::read(server, buffer.data(), buffer.size());
        if (got <= 0) {
          return false;
        }
        in.append(buffer.data(), static_cast<std::size_t>(got));
      }
      return true;
    };
    const auto send = [&](const std::string& bytes) {
      // MSG_NOSIGNAL turns writing to a closed connection into an error instead of a SIGPIPE that
      // would end the test process. A partial write counts as failure too.
      return ::send(server, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    };
    // Endless, the bytes go many copies at a time, faster than a client
    // reads them: its socket is never found empty.
    const auto last = [&](const std::string& bytes) {
      if (!endless) {
        send(bytes);
        return;
      }
      std::string many;
      // `bytes` must not be empty when endless, or this loop would not end. Six bytes of
      // "DATA\r\n" are repeated 43691 times.
      while (many.size() < 256U * 1024) {
        many += bytes;
      }
      while (send(many)) {
      }
    };
    // Nothing is answered before BEGIN arrives, so this server only suits a client that sends its
    // whole authentication without waiting for replies.
    if (!readUntil([&] { return in.find("BEGIN\r\n") != std::string::npos; })) {
      return;
    }
    // Without an OK there is no call to read: the answer is the last thing sent, and the prepared
    // replies go unused.
    if (auth.find("OK ") == std::string::npos) {
      last(auth);
      return;
    }
    if (!send(auth)) {
      return;
    }
    // The 7 is the length of "BEGIN\r\n". What follows it may already be the start of the call, so
    // it is kept.
    in.erase(0, in.find("BEGIN\r\n") + 7);
    const auto whole = [&] {
      // The size can only be read from a complete fixed header. A call whose size is refused never
      // counts as whole, and reading goes on until the client hangs up.
      if (in.size() < dbus::fixedHeaderSize) {
        return false;
      }
      const auto size = dbus::messageSize(in);
      return std::holds_alternative<std::size_t>(size) && in.size() >= std::get<std::size_t>(size);
    };
    if (readUntil(whole)) {
      last(out);
    }
  }

  test_support::OneConnectionServer server_;
};

TEST(DbusMessage, ACallReadsPastWhatIsNotItsReply) {
  // The DATA line comes before the OK, so the client has to read past it to find itself accepted.
  const std::string ok = "DATA\r\nOK 0123456789abcdef0123456789abcdef\r\n";
  Reply signal;
  signal.type = 4;
  signal.replySerial.reset();
  signal.signature.clear();
  signal.body = [](Bytes&) {};
  Reply otherSerial;
  otherSerial.replySerial = 9;
  // Status 5 and "not ours" would show up in the checks below if this reply were taken by mistake.
  otherSerial.body = [](Bytes& b) { b.number(8, 5).byteArray("not ours").byteArray(""); };
  Reply unknownType;
  unknownType.type = 77;
  Reply ours;
  // Follows little-endian messages on the same connection: the byte order is read anew from each
  // message.
  ours.big = true;
  Reply error;
  error.type = 3;
  error.errorName = "org.example.Error.Refused";
  error.signature = "s";
  error.body = [](Bytes& b) { b.string("not this one"); };
  Reply broken;
  broken.version = 9;

  struct Case {
    const char* name;
    std::string auth;
    std::string replies;
    CallFailure failure;
    std::string problem;
  };
  // The cut reply ends at byte 30 of 64, inside the header fields: its size is known, but the
  // close comes first, which is reported as not admitted rather than malformed. The 20000 bytes
  // hold no line end, so the client has to give up on the line itself.
  const std::vector<Case> cases = {
      {"a signal, another serial's reply and an unknown type first", ok,
       build(signal) + build(otherSerial) + build(unknownType) + build(ours), CallFailure::none, ""},
      {"an error", ok, build(error), CallFailure::failed,
       "the helper refused the call: org.example.Error.Refused: not this one"},
      {"a malformed reply", ok, build(broken), CallFailure::failed,
       "malformed reply from the helper: protocol version 9"},
      {"a reply cut short by the close", ok, build(ours).substr(0, 30), CallFailure::notAdmitted,
       "not admitted: the helper closed the connection"},
      {"the authentication rejected", "REJECTED EXTERNAL\r\n", "", CallFailure::notAdmitted,
       "not admitted: the helper closed the connection"},
      {"an endless authentication line", std::string(20000, 'D'), "", CallFailure::failed,
       "cannot reach the helper: Protocol error"},
  };
  for (const Case& c : cases) {
    // A new server for each case, as one serves a single connection.
    const RawServer server(c.auth, c.replies);
    ConnectOutcome connected = connectToHelper(server.path());
    ASSERT_TRUE(connected.socket) << c.name;
    const CallOutcome outcome =
        callHelper(std::move(connected.socket), RunCall{"/usr/bin/cpuctl", {"list"}, {}}, 10'000'000);
    EXPECT_EQ(outcome.failure, c.failure) << c.name << ": " << outcome.problem;
    // Only the beginning is compared. An empty text matches anything, so the successful case rests
    // on `failure` and the values below.
    EXPECT_TRUE(outcome.problem.starts_with(c.problem)) << c.name << ": " << outcome.problem;
    if (c.failure == CallFailure::none) {
      EXPECT_EQ(outcome.result.status, 3) << c.name;
      EXPECT_EQ(outcome.result.standardOutput, "out") << c.name;
      EXPECT_EQ(outcome.result.standardError, "e\0rr"s) << c.name;
    }
  }
}

// A server that never stops sending (lines that are no answer, messages
// that are no reply) keeps every read ready: the call's deadline must end
// it all the same, not only a wait that finds nothing to read.
TEST(DbusMessage, AServerThatNeverStopsSendingCostsTheDeadline) {
  Reply signal;
  signal.type = 4;
  signal.replySerial.reset();
  signal.signature.clear();
  signal.body = [](Bytes&) {};
  struct Case {
    const char* name;
    std::string auth;
    std::string replies;
  };
  // One case for each phase of a call, as the authentication lines and the messages are read at
  // different stages. The first needs no replies: without an OK they are never sent.
  const std::vector<Case> cases = {
      {"DATA lines, never OK", "DATA\r\n", ""},
      {"signals, never the reply", "OK 0123456789abcdef0123456789abcdef\r\n", build(signal)},
  };
  for (const Case& c : cases) {
    const RawServer server(c.auth, c.replies, true);
    ConnectOutcome connected = connectToHelper(server.path());
    ASSERT_TRUE(connected.socket) << c.name;
    // Started after connecting, so that only the call is timed. The outcome alone would not show a
    // deadline noticed much too late.
    const auto started = std::chrono::steady_clock::now();
    const CallOutcome outcome = callHelper(std::move(connected.socket), PingCall{}, 500'000);
    EXPECT_EQ(outcome.failure, CallFailure::noReplyInTime) << c.name << ": " << outcome.problem;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
  }
}

}  // namespace
}  // namespace ulmik::ipc
