/*
 * Builds the text of a refusal: positionedReason names the place and what was expected,
 * quotedAfter adds the refused word if the quoting mode permits, and shown makes that word
 * printable.
 */
#include "policy/refusal_text.h"

#include "platform/text/utf8.h"

namespace ulmik::policy {
namespace {

constexpr std::size_t shownLimit = 60;

bool isContinuationByte(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

}  // namespace

std::string shown(std::string_view text) {
  static constexpr std::string_view hex = "0123456789abcdef";
  const bool utf8 = text::isWellFormedUtf8(text);
  std::string out = "`";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The limit counts input bytes, not the longer escapes, and the cut waits for a byte that
    // starts a character: a three-byte character at offset 59 is kept whole and the cut falls at
    // offset 62.
    if (i >= shownLimit && !isContinuationByte(byte)) {
      out += "...";
      break;
    }
    // Well-formedness is judged once for the whole text, so one malformed sequence turns all its
    // shown bytes from 0x80 up into hex.
    if (byte < 0x20 || byte == 0x7F || (byte >= 0x80 && !utf8)) {
      out += "\\x";
      out += hex[byte >> 4U];
      out += hex[byte & 0xFU];
    } else if (byte == '\\') {
      out += "\\\\";
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out + "`";
}

std::string quotedAfter(std::string_view text, Quoting quoting) {
  // Appended, not `" " + shown(text)`: GCC 12 at -O3 warns (-Wrestrict)
  // about the inlined insert at the front.
  std::string quoted;
  if (quoting == Quoting::values) {
    quoted.append(" ").append(shown(text));
  }
  return quoted;
}

std::string positionedReason(std::string_view noun, fields::Arguments words, const verbs::Refusal& refusal,
                             Quoting quoting) {
  if (refusal.position == verbs::Refusal::nowhere) {
    return "the " + std::string(noun) + "s: no rule accepts them";
  }
  const std::string number = std::to_string(refusal.position + 1);
  const std::string detail = quoting == Quoting::values ? refusal.detail : std::string();
  // A position at or past the end has no word to quote: position 2 of two words reads as missing
  // word 3.
  if (refusal.position < words.size()) {
    return std::string(noun) + " " + number + quotedAfter(words[refusal.position], quoting) + ": " + refusal.reason +
           detail;
  }
  return "missing " + std::string(noun) + " " + number + ": " + refusal.reason + detail;
}

}  // namespace ulmik::policy
