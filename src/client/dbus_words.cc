#include "client/dbus_words.h"

#include <cstddef>

namespace ulmik::client {
namespace {

// One character of strict UTF-8 (the shortest form, no surrogate, at most
// U+10FFFF) at the start of `text`: its code point and length, or a length
// of 0 when the bytes are no such character.
struct Decoded {
  char32_t codePoint = 0;
  std::size_t length = 0;
};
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
    return {};
  }
  if (text.size() < length) {
    return {};
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(i);
    if (next < (i == 1 ? low : 0x80U) || next > (i == 1 ? high : 0xBFU)) {
      return {};
    }
    codePoint = (codePoint << 6U) | (next & 0x3FU);
  }
  return {codePoint, length};
}

bool isNoncharacter(char32_t codePoint) {
  return (codePoint >= 0xFDD0U && codePoint <= 0xFDEFU) || (codePoint & 0xFFFEU) == 0xFFFEU;
}

// "U+FFFE", "U+10FFFF": at least four hex digits, as Unicode writes them.
std::string hexCodePoint(char32_t codePoint) {
  constexpr std::string_view digits = "0123456789ABCDEF";
  unsigned shift = 12;
  while ((codePoint >> (shift + 4U)) != 0) {
    shift += 4;
  }
  std::string hex = "U+";
  for (unsigned at = shift + 4; at > 0; at -= 4) {
    hex += digits[(codePoint >> (at - 4)) & 0xFU];
  }
  return hex;
}

}  // namespace

std::optional<std::string> whyNotDbusString(std::string_view text, std::string_view what) {
  while (!text.empty()) {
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

std::optional<std::string> whyNotCarried(const ipc::RunCall& call) {
  if (auto problem = whyNotDbusString(call.path, "the path")) {
    return problem;
  }
  for (std::size_t i = 0; i < call.arguments.size(); ++i) {
    if (auto problem = whyNotDbusString(call.arguments[i], "argument " + std::to_string(i + 1))) {
      return problem;
    }
  }
  return std::nullopt;
}

}  // namespace ulmik::client
