// UTF-8 decoding for the text services.
//
// Arguments arrive as UTF-8. A JSON request may also carry an unpaired
// surrogate (\ud800); the reader stores it in the generalised 3-byte form
// (ED A0..BF xx), and the decoder here gives it back as that code point so
// that it is judged as the text the client wrote. Any other ill-formed byte
// decodes as U+FFFD, one byte at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ulmik::text {

inline constexpr char32_t replacementCharacter = 0xFFFD;

struct DecodedCodePoint {
  char32_t codePoint;
  std::size_t length;  // bytes consumed, at least 1
};

// Decodes the code point that starts at `offset` (which must be < text.size()).
DecodedCodePoint decodeAt(std::string_view text, std::size_t offset);

// Decodes the code point that ends just before `end` (which must be > 0).
DecodedCodePoint decodeBefore(std::string_view text, std::size_t end);

// True when `text` is well-formed UTF-8: no surrogate code points, no
// overlong forms, nothing above U+10FFFF.
bool isWellFormedUtf8(std::string_view text);

// Appends the UTF-8 form of `codePoint`; surrogates get the generalised form.
void appendUtf8(std::string& out, char32_t codePoint);

// Converts to UTF-16 (surrogate code points become single UTF-16 units).
std::u16string toUtf16(std::string_view text);

}  // namespace ulmik::text
