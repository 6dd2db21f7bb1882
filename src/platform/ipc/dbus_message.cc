/*
 * Writes D-Bus method calls and reads the replies, working only on bytes in memory, with no socket
 * of its own. For a call, the arguments are appended to a Body, which grows the bytes and the type
 * signature together, and encodeMethodCall puts the header in front; the strings and sizes must be
 * checked beforehand with whyNotDbusString and Body::tooLarge, since the encoder checks neither.
 * For a reply, messageSize tells from the first bytes how long the message is, parseMessage takes
 * exactly that many, and readRunReply or errorMessageOf then decodes the body. Malformed input
 * comes back as a text saying what was wrong, except from errorMessageOf, which gives an empty
 * string.
 */
#include "platform/ipc/dbus_message.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace ulmik::ipc::dbus {
namespace {

// One character of strict UTF-8 (the shortest form, no surrogate, at most
// U+10FFFF) at the start of `text`: its code point and length, or a length
// of 0 when the bytes are no such character.
struct Decoded {
  char32_t codePoint = 0;
  std::size_t length = 0;
};
// The text must not be empty, as the lead byte is read before any length check. For the bytes E2
// 82 AC the lead gives 2, the next byte makes it 0x82 and the last 0x20AC, so the result is U+20AC
// with length 3.
Decoded decodeUtf8(std::string_view text) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80U) {
    return {lead, 1};
  }
  std::size_t length = 0;
  char32_t codePoint = 0;
  // The second byte's range is narrower after some leads: that is what
  // excludes overlong forms, surrogates and code points above U+10FFFF.
  unsigned char low = 0x80U;
  unsigned char high = 0xBFU;
  if (lead >= 0xC2U && lead <= 0xDFU) {
    length = 2;
    codePoint = lead & 0x1FU;
  } else if (lead >= 0xE0U && lead <= 0xEFU) {
    length = 3;
    codePoint = lead & 0x0FU;
    low = lead == 0xE0U ? 0xA0U : low;
    high = lead == 0xEDU ? 0x9FU : high;
  } else if (lead >= 0xF0U && lead <= 0xF4U) {
    length = 4;
    codePoint = lead & 0x07U;
    low = lead == 0xF0U ? 0x90U : low;
    high = lead == 0xF4U ? 0x8FU : high;
  } else {
    // Leads 80 to BF are continuation bytes, C0 and C1 could only start overlong forms, and F5 and
    // above would pass U+10FFFF.
    return {};
  }
  if (text.size() < length) {
    return {};
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(i);
    // Only the second byte has the narrowed range; later ones take the full 80 to BF. ED A0 80,
    // which would be the surrogate U+D800, fails here because A0 is above the 9F allowed after ED.
    if (next < (i == 1 ? low : 0x80U) || next > (i == 1 ? high : 0xBFU)) {
      return {};
    }
    codePoint = (codePoint << 6U) | (next & 0x3FU);
  }
  return {codePoint, length};
}

bool isNoncharacter(char32_t codePoint) {
  // The mask drops the lowest bit and everything above the low 16, so one test catches the last
  // two code points of every plane: U+1FFFF and U+1FFFE both leave 0xFFFE.
  return (codePoint >= 0xFDD0U && codePoint <= 0xFDEFU) || (codePoint & 0xFFFEU) == 0xFFFEU;
}

// "U+FFFE", "U+10FFFF": at least four hex digits, as Unicode writes them.
std::string hexCodePoint(char32_t codePoint) {
  constexpr std::string_view digits = "0123456789ABCDEF";
  unsigned shift = 12;
  // Finds the highest digit needed, starting from four. U+FFFE stays at shift 12 and prints four
  // digits; U+10FFFF moves on to 20 and prints six.
  while ((codePoint >> (shift + 4U)) != 0) {
    shift += 4;
  }
  std::string hex = "U+";
  for (unsigned at = shift + 4; at > 0; at -= 4) {
    hex += digits[(codePoint >> (at - 4)) & 0xFU];
  }
  return hex;
}

constexpr char littleEndian = 'l';
constexpr char bigEndianMark = 'B';
constexpr std::uint8_t protocolVersion = 1;

// Header field codes, and the one type each must have.
enum FieldCode : std::uint8_t {
  pathField = 1,
  interfaceField = 2,
  memberField = 3,
  errorNameField = 4,
  replySerialField = 5,
  destinationField = 6,
  senderField = 7,
  signatureField = 8,
  unixFdsField = 9,
};
// A result of '\0' means the code has no fixed type here; parseMessage then accepts any basic type
// for it, apart from code 0, which it refuses.
constexpr char typeOfField(std::uint8_t code) {
  switch (code) {
    case pathField:
      return 'o';
    case interfaceField:
    case memberField:
    case errorNameField:
    case destinationField:
    case senderField:
      return 's';
    case replySerialField:
    case unixFdsField:
      return 'u';
    case signatureField:
      return 'g';
    default:
      return '\0';
  }
}

// Bytes to add to reach the next multiple of the boundary. Offset 13 with boundary 8 gives 3; the
// outer remainder turns the 8 that offset 16 would give into 0.
std::size_t padding(std::size_t offset, std::size_t boundary) { return (boundary - offset % boundary) % boundary; }

// Least significant byte first whatever the machine's own order, which matches the 'l' mark that
// encodeMethodCall writes.
void putUint32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFU));
  }
}

// Reads values of one byte order from `data`, whose first byte sits at
// `base` in the message (alignment counts from the message's start).
// Every read checks the bytes are there; padding must be zeros.
class Reader {
 public:
  // Keeps a view, not a copy: the bytes must outlive the reader and whatever strings it hands out.
  Reader(std::string_view data, bool bigEndian, std::size_t base) : data_(data), big_(bigEndian), base_(base) {}

  [[nodiscard]] bool atEnd() const { return at_ == data_.size(); }

  bool align(std::size_t boundary) {
    const std::size_t skip = padding(base_ + at_, boundary);
    // The position never passes the end of the data, so this subtraction cannot wrap; the check in
    // bytes() relies on the same.
    if (skip > data_.size() - at_) {
      return false;
    }
    for (std::size_t i = 0; i < skip; ++i) {
      if (data_[at_ + i] != '\0') {
        return false;
      }
    }
    at_ += skip;
    return true;
  }

  bool bytes(std::size_t count, std::string_view& out) {
    if (count > data_.size() - at_) {
      return false;
    }
    out = data_.substr(at_, count);
    at_ += count;
    return true;
  }

  // A value is aligned to its own size, so the size doubles as the boundary. The most significant
  // byte is taken first: little-endian 01 00 00 00 is read from index 3 down to 0 and gives 1.
  bool number(std::size_t size, std::uint64_t& out) {
    std::string_view raw;
    if (!align(size) || !bytes(size, raw)) {
      return false;
    }
    out = 0;
    for (std::size_t i = 0; i < size; ++i) {
      const std::size_t index = big_ ? i : size - 1 - i;
      out = (out << 8U) | static_cast<unsigned char>(raw[index]);
    }
    return true;
  }

  bool uint32(std::uint32_t& out) {
    std::uint64_t value = 0;
    if (!number(4, value)) {
      return false;
    }
    out = static_cast<std::uint32_t>(value);
    return true;
  }

  // A string or object path: length, bytes, NUL; no NUL inside.
  bool string(std::string_view& out) {
    std::uint32_t length = 0;
    std::string_view terminator;
    // The order of these reads is the wire layout, and each runs only if the one before succeeded.
    // On failure `out` may already be set, so callers must look at the result first.
    if (!uint32(length) || !bytes(length, out) || !bytes(1, terminator) || terminator[0] != '\0') {
      return false;
    }
    return out.find('\0') == std::string_view::npos;
  }

  bool signature(std::string_view& out) {
    std::string_view length;
    std::string_view terminator;
    // The length is a single byte with no alignment, unlike that of a string. The cast to unsigned
    // keeps lengths above 127 from turning negative and then huge.
    if (!bytes(1, length) || !bytes(static_cast<unsigned char>(length[0]), out) || !bytes(1, terminator) ||
        terminator[0] != '\0') {
      return false;
    }
    return out.find('\0') == std::string_view::npos;
  }

  // A byte array: its length, at most maximumArraySize, then the bytes.
  bool byteArray(std::string_view& out) {
    std::uint32_t length = 0;
    // The limit is tested before the bytes are taken, so an oversized array is refused even when
    // all of it is there.
    return uint32(length) && length <= maximumArraySize && bytes(length, out);
  }

  // One value of a basic type, read and dropped; false for containers.
  bool skipBasic(char type) {
    // Even a dropped value has to be read with its exact size and alignment, or the next header
    // field would be looked for in the wrong place.
    std::uint64_t ignored = 0;
    std::string_view text;
    switch (type) {
      case 'y':
        return bytes(1, text);
      case 'n':
      case 'q':
        return number(2, ignored);
      case 'b':
      case 'i':
      case 'u':
      case 'h':
        return number(4, ignored);
      case 'x':
      case 't':
      case 'd':
        return number(8, ignored);
      case 's':
      case 'o':
        return string(text);
      case 'g':
        return signature(text);
      default:
        return false;
    }
  }

 private:
  std::string_view data_;
  bool big_;
  std::size_t base_;
  std::size_t at_ = 0;
};

// The first fixedHeaderSize bytes of a message, checked: its byte order,
// type and serial, and where its header fields, its body and the message
// end.
struct FixedHeader {
  bool bigEndian = false;
  std::uint8_t type = 0;
  std::uint32_t serial = 0;
  std::size_t fieldsLength = 0;
  std::size_t bodyStart = 0;
  std::size_t size = 0;
};

std::variant<FixedHeader, std::string> readFixedHeader(std::string_view head) {
  // More than the fixed header may be passed; the rest is not looked at. That lets messageSize
  // work on a first chunk and parseMessage on a whole message.
  if (head.size() < fixedHeaderSize) {
    return std::string("a message shorter than its fixed header");
  }
  if (head[0] != littleEndian && head[0] != bigEndianMark) {
    return std::string("no byte order mark");
  }
  if (static_cast<std::uint8_t>(head[3]) != protocolVersion) {
    return std::string("protocol version ") + std::to_string(static_cast<unsigned char>(head[3]));
  }
  FixedHeader header;
  header.bigEndian = head[0] == bigEndianMark;
  header.type = static_cast<std::uint8_t>(head[1]);
  // Body length, serial and fields' length follow the four bytes above.
  Reader numbers(head.substr(4, fixedHeaderSize - 4), header.bigEndian, 4);
  std::uint32_t bodyLength = 0;
  std::uint32_t fieldsLength = 0;
  if (!numbers.uint32(bodyLength) || !numbers.uint32(header.serial) || !numbers.uint32(fieldsLength)) {
    return std::string("a message shorter than its fixed header");  // never: the bytes were counted above
  }
  if (fieldsLength > maximumArraySize) {
    return std::string("header fields over 64 MiB");
  }
  header.fieldsLength = fieldsLength;
  // The fixed header is a multiple of 8 long, so padding the fields' length alone aligns the body.
  // Fields of 61 bytes need 3 more, and the body starts at 16 + 61 + 3 = 80.
  header.bodyStart = fixedHeaderSize + fieldsLength + padding(fieldsLength, 8);
  // Written as a subtraction so that no sum with a length from the peer is needed before it is
  // checked. The limit on the fields above keeps the body's start below the maximum, so this
  // cannot wrap.
  if (bodyLength > maximumMessageSize - header.bodyStart) {
    return std::string("a message over 128 MiB");
  }
  header.size = header.bodyStart + bodyLength;
  return header;
}

}  // namespace

std::optional<std::string> whyNotDbusString(std::string_view text, std::string_view what) {
  while (!text.empty()) {
    // A NUL is well-formed UTF-8 and would pass the decoder, so it needs its own test. Empty text
    // never gets here and is accepted.
    if (text.front() == '\0') {
      return std::string(what) + " contains a NUL byte: D-Bus strings cannot";
    }
    const Decoded character = decodeUtf8(text);
    if (character.length == 0) {
      return std::string(what) + " is not valid UTF-8: D-Bus strings must be";
    }
    if (isNoncharacter(character.codePoint)) {
      return std::string(what) + " contains the Unicode noncharacter " + hexCodePoint(character.codePoint) +
             ", which D-Bus strings cannot carry";
    }
    text.remove_prefix(character.length);
  }
  return std::nullopt;
}

// The body starts on an 8-byte boundary of the message, so aligning
// within the body is aligning within the message.
void Body::align(std::size_t boundary) { bytes_.append(padding(bytes_.size(), boundary), '\0'); }

// Leaves the signature alone, because it also writes the lengths of strings and arrays, which are
// not values of their own.
void Body::appendUint32(std::uint32_t value) {
  align(4);
  putUint32(bytes_, value);
}

// Adds no 's' to the signature, so that array elements can use it too: an array is described once
// as "as", however many strings it holds.
void Body::appendStringValue(std::string_view text) {
  appendUint32(static_cast<std::uint32_t>(text.size()));
  bytes_.append(text);
  bytes_.push_back('\0');
}

void Body::appendString(std::string_view text) {
  appendStringValue(text);
  signature_ += 's';
}

void Body::appendStringArray(std::span<const std::string> texts) {
  appendUint32(0);  // the length, written once known
  // Taken after the append, since aligning may have put padding before the length.
  const std::size_t lengthAt = bytes_.size() - 4;
  const std::size_t start = bytes_.size();
  for (const std::string& text : texts) {
    appendStringValue(text);
  }
  // Counts the padding between elements, as the format requires. For "a" and "bc": 4 + 1 + 1
  // bytes, 2 of padding, then 4 + 2 + 1, so 15. An empty array keeps length 0.
  const std::size_t length = bytes_.size() - start;
  // The full size is remembered here because the length on the wire is cut to 32 bits; tooLarge()
  // can still tell when an array did not fit.
  largestArray_ = std::max(largestArray_, length);
  std::string patched;
  putUint32(patched, static_cast<std::uint32_t>(length));
  bytes_.replace(lengthAt, 4, patched);
  signature_ += "as";
}

void Body::appendByteArray(std::string_view bytes) {
  appendUint32(static_cast<std::uint32_t>(bytes.size()));
  bytes_.append(bytes);
  largestArray_ = std::max(largestArray_, bytes.size());
  signature_ += "ay";
}

std::optional<std::string> Body::tooLarge() const {
  if (largestArray_ > maximumArraySize) {
    return std::string("an array over 64 MiB, which one D-Bus message cannot carry");
  }
  // The header of a call names its path, interface, member and signature:
  // a few hundred bytes; 64 KiB is room for any of the helper's.
  constexpr std::size_t headerRoom = std::size_t{64} * 1024;
  if (bytes_.size() > maximumMessageSize - headerRoom) {
    return std::string("a request over 128 MiB, which one D-Bus message cannot carry");
  }
  return std::nullopt;
}

std::string encodeMethodCall(const CallHeader& header, const Body& body) {
  std::string fields;
  const auto field = [&fields](std::uint8_t code, char type, std::string_view value) {
    // Each field is padded in front rather than behind, so the fields' length written later leaves
    // out the padding before the body, which readers expect to find outside it.
    fields.append(padding(fixedHeaderSize + fields.size(), 8), '\0');
    fields.push_back(static_cast<char>(code));
    fields.push_back(1);  // the variant's signature: one type
    fields.push_back(type);
    fields.push_back('\0');
    if (type == 'g') {
      fields.push_back(static_cast<char>(value.size()));
    } else {
      // No alignment is needed here: the field starts on a multiple of 8 and its code and type
      // take 4 bytes, so the length already falls on a multiple of 4.
      putUint32(fields, static_cast<std::uint32_t>(value.size()));
    }
    fields.append(value);
    fields.push_back('\0');
  };
  field(pathField, 'o', header.path);
  field(interfaceField, 's', header.interface);
  field(memberField, 's', header.member);
  // A call without arguments carries no signature field at all; parseMessage likewise takes a
  // missing signature to go with an empty body.
  if (!body.signature().empty()) {
    field(signatureField, 'g', body.signature());
  }
  std::string message;
  message.reserve(fixedHeaderSize + fields.size() + 8 + body.bytes().size());
  message.push_back(littleEndian);
  message.push_back(static_cast<char>(Message::Type::methodCall));
  message.push_back(0);  // flags: a reply is expected
  message.push_back(static_cast<char>(protocolVersion));
  putUint32(message, static_cast<std::uint32_t>(body.bytes().size()));
  putUint32(message, header.serial);
  putUint32(message, static_cast<std::uint32_t>(fields.size()));
  message += fields;
  message.append(padding(message.size(), 8), '\0');
  message += body.bytes();
  return message;
}

std::variant<std::size_t, std::string> messageSize(std::string_view head) {
  auto header = readFixedHeader(head);
  if (auto* problem = std::get_if<std::string>(&header)) {
    return std::move(*problem);
  }
  return std::get<FixedHeader>(header).size;
}

std::variant<Message, std::string> parseMessage(std::string_view data) {
  auto read = readFixedHeader(data);
  if (auto* problem = std::get_if<std::string>(&read)) {
    return std::move(*problem);
  }
  const FixedHeader& header = std::get<FixedHeader>(read);
  // The data must be exactly one message. This check also guarantees that the slices of fields,
  // padding and body taken below lie within it.
  if (header.size != data.size()) {
    return std::string("a message of another length than its header says");
  }
  if (header.serial == 0) {
    return std::string("serial 0");
  }
  Message message;
  message.bigEndian = header.bigEndian;
  // A type this reader does not know is kept as invalid: the caller skips
  // such messages, as every D-Bus peer must, since later protocol
  // versions may add types.
  message.type =
      header.type >= 1 && header.type <= 4 ? static_cast<Message::Type>(header.type) : Message::Type::invalid;
  const std::size_t fieldsEnd = fixedHeaderSize + header.fieldsLength;
  // The base makes alignment count from the message's start although this view begins after the
  // fixed header. Limiting the view to the fields stops a bad length in one from reaching into the
  // body.
  Reader fields(data.substr(fixedHeaderSize, header.fieldsLength), message.bigEndian, fixedHeaderSize);
  while (!fields.atEnd()) {
    std::string_view code;
    std::string_view variantType;
    if (!fields.align(8) || !fields.bytes(1, code) || !fields.signature(variantType)) {
      return std::string("a broken header field");
    }
    const auto fieldCode = static_cast<std::uint8_t>(code[0]);
    // These are the types skipBasic can step over. A container is refused even in an unknown
    // field, since its end could not be found.
    if (variantType.size() != 1 || std::string_view("ybnqiuxtdsogh").find(variantType[0]) == std::string_view::npos) {
      return std::string("a header field that is not of one basic type");
    }
    const char expected = typeOfField(fieldCode);
    // An unknown code passes with any basic type and is skipped further down, so a peer may send
    // fields this reader has no use for.
    if (fieldCode == 0 || (expected != '\0' && variantType[0] != expected)) {
      return "header field " + std::to_string(fieldCode) + " of the wrong type";
    }
    std::string_view text;
    std::uint32_t number = 0;
    bool whole = false;
    switch (fieldCode) {
      case errorNameField:
        whole = fields.string(text);
        message.errorName = text;
        break;
      case signatureField:
        whole = fields.signature(text);
        message.signature = text;
        break;
      case replySerialField:
        whole = fields.uint32(number);
        message.replySerial = number;
        break;
      default:
        // The path, interface, member, destination, sender and descriptor count end up here as
        // well: checked for their form, then dropped, as nothing in a reply is matched by them.
        whole = fields.skipBasic(variantType[0]);
        break;
    }
    if (!whole) {
      return "header field " + std::to_string(fieldCode) + " cut short or malformed";
    }
  }
  // Between 0 and 7 bytes. With fields of 61 bytes the gap starts at offset 77, and aligning to 8
  // checks and consumes its 3 zeros.
  Reader gap(data.substr(fieldsEnd, header.bodyStart - fieldsEnd), message.bigEndian, fieldsEnd);
  if (!gap.align(8)) {
    return std::string("padding after the header that is not zeros");
  }
  message.body = data.substr(header.bodyStart);
  if (!message.body.empty() && message.signature.empty()) {
    return std::string("a body without a signature");
  }
  return message;
}

std::variant<RunReplyBody, std::string> readRunReply(const Message& message) {
  // The exact signature is required before any decoding, because the reads below take the layout
  // for granted: a 64-bit status and two byte arrays.
  if (message.signature != "xayay") {
    return "a reply of signature \"" + message.signature + R"(", not "xayay")";
  }
  Reader body(message.body, message.bigEndian, 0);
  std::uint64_t status = 0;
  RunReplyBody reply;
  // The second array's length is aligned again: with 3 bytes of output the first array ends at 8 +
  // 4 + 3 = 15, and one zero must precede the next length. Both outputs are views into the
  // message's body and last only as long as its bytes.
  if (!body.number(8, status) || !body.byteArray(reply.standardOutput) || !body.byteArray(reply.standardError)) {
    return std::string("a reply body cut short or malformed");
  }
  if (!body.atEnd()) {
    return std::string("bytes after the reply's values");
  }
  // The reader builds unsigned numbers; reusing the same bits brings back a negative status, so
  // eight bytes of FF give -1.
  reply.status = std::bit_cast<std::int64_t>(status);
  return reply;
}

std::string errorMessageOf(const Message& message) {
  std::string_view text;
  Reader body(message.body, message.bigEndian, 0);
  // Only the first argument matters, so further ones are ignored. No string in front and a
  // malformed one both give an empty text, which a caller cannot tell from an empty message.
  if (!message.signature.starts_with('s') || !body.string(text)) {
    return {};
  }
  return std::string(text);
}

}  // namespace ulmik::ipc::dbus
