/*
 * Decodes and encodes UTF-8 one code point at a time. decodeAt holds the decoding rules and
 * reports an error as U+FFFD with length 1, so a loop that advances by the returned length cannot
 * stall. The backward decoder, the validity check and the UTF-16 conversion are all built on it.
 * Surrogates written as three bytes pass through the decoder, and it is the validity check that
 * turns them away.
 */
#include "platform/text/utf8.h"

namespace ulmik::text {
namespace {

constexpr bool isContinuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

}  // namespace

DecodedCodePoint decodeAt(std::string_view text, std::size_t offset) {
  const auto lead = static_cast<unsigned char>(text[offset]);
  if (lead < 0x80U) {
    return {lead, 1};
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // C0 and C1 could only begin overlong forms, and F5 and above would exceed U+10FFFF, so they end
  // in the error case along with stray continuation bytes.
  if (lead >= 0xC2U && lead <= 0xDFU) {
    length = 2;
    value = lead & 0x1FU;
    minimum = 0x80;
  } else if (lead >= 0xE0U && lead <= 0xEFU) {
    length = 3;
    value = lead & 0x0FU;
    minimum = 0x800;
  } else if (lead >= 0xF0U && lead <= 0xF4U) {
    length = 4;
    value = lead & 0x07U;
    minimum = 0x10000;
  } else {
    return {replacementCharacter, 1};
  }
  if (offset + length > text.size()) {
    return {replacementCharacter, 1};
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[offset + i]);
    if (!isContinuation(byte)) {
      return {replacementCharacter, 1};
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6U) | (byte & 0x3FU);
  }
  // Refuses overlong forms, such as E0 80 80 with value 0, and values past the end, such as F4 90
  // 80 80 with value 0x110000.
  if (value < minimum || value > 0x10FFFF) {
    return {replacementCharacter, 1};
  }
  return {value, length};
}

DecodedCodePoint decodeBefore(std::string_view text, std::size_t end) {
  // A code point is at most 4 bytes: find the lead byte whose sequence ends
  // exactly at `end`; otherwise the last byte stands alone.
  for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
    const std::size_t start = end - back;
    const auto byte = static_cast<unsigned char>(text[start]);
    if (!isContinuation(byte)) {
      const DecodedCodePoint decoded = decodeAt(text, start);
      // The sequence may stop short of `end`: in C3 A9 A9 the lead covers two bytes, so the last
      // A9 is reported alone as an error.
      if (start + decoded.length == end) {
        return decoded;
      }
      break;
    }
  }
  return {replacementCharacter, 1};
}

bool isWellFormedUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const DecodedCodePoint decoded = decodeAt(text, i);
    if (decoded.codePoint == replacementCharacter) {
      // A genuine U+FFFD is three bytes; the error marker consumes one.
      if (decoded.length != 3) {
        return false;
      }
    } else if (decoded.codePoint >= 0xD800 && decoded.codePoint <= 0xDFFF) {
      return false;
    }
    i += decoded.length;
  }
  return true;
}

void appendUtf8(std::string& out, char32_t codePoint) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    // U+00E9 becomes C3 A9: the upper bits, 3, go into the lead and the lower six, 0x29, into the
    // continuation byte.
    out.push_back(static_cast<char>(0xC0U | (codePoint >> 6U)));
    out.push_back(static_cast<char>(0x80U | (codePoint & 0x3FU)));
  } else if (codePoint < 0x10000) {
    out.push_back(static_cast<char>(0xE0U | (codePoint >> 12U)));
    out.push_back(static_cast<char>(0x80U | ((codePoint >> 6U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | (codePoint & 0x3FU)));
  } else {
    out.push_back(static_cast<char>(0xF0U | (codePoint >> 18U)));
    out.push_back(static_cast<char>(0x80U | ((codePoint >> 12U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | ((codePoint >> 6U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | (codePoint & 0x3FU)));
  }
}

std::u16string toUtf16(std::string_view text) {
  std::u16string out;
  // UTF-16 needs no more units than the UTF-8 has bytes, so this one reservation is enough.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const DecodedCodePoint decoded = decodeAt(text, i);
    if (decoded.codePoint < 0x10000) {
      out.push_back(static_cast<char16_t>(decoded.codePoint));
    } else {
      // U+1F600 leaves v = 0xF600, which gives the pair D83D DE00.
      const char32_t v = decoded.codePoint - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800U + (v >> 10U)));
      out.push_back(static_cast<char16_t>(0xDC00U + (v & 0x3FFU)));
    }
    i += decoded.length;
  }
  return out;
}

}  // namespace ulmik::text
