/*
 * Converts the two parts of a signature that this layer defines itself, the fixed-size trailer and
 * the code directory text, to and from bytes. The encoders check nothing; the parsers refuse
 * whatever would not encode back to the same bytes. The signer encodes both and also parses a
 * trailer to find an existing signature. The verifier parses the trailer first, and the directory
 * only once the signature over it has verified.
 */
#include "platform/codesign/signature_format.h"

#include <charconv>
#include <string_view>

namespace ulmik::codesign {
namespace {

void putLittleEndian(char* out, std::uint64_t value) {
  // Shifting makes the byte order independent of the machine: 0x0102 is written as 02 01 and six
  // zero bytes.
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<char>((value >> (8U * static_cast<unsigned>(i))) & 0xFFU);
  }
}

std::uint64_t getLittleEndian(const char* in) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    // Where char is signed, a byte such as 0xFF would sign-extend and set all the higher bits
    // without this cast.
    value = (value << 8U) | static_cast<unsigned char>(in[i]);
  }
  return value;
}

constexpr std::string_view directoryHeader = "ulmik-code-directory/1\n";

// Takes "key=value\n" from the front of `text`.
std::optional<std::string_view> takeLine(std::string_view& text, std::string_view key) {
  if (!text.starts_with(key) || text.size() <= key.size() || text[key.size()] != '=') {
    return std::nullopt;
  }
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  // For "identifier=ab\n" the line break is at 13, so the value is the 2 bytes from position 11,
  // and 14 bytes leave the text.
  const std::string_view value = text.substr(key.size() + 1, end - key.size() - 1);
  text.remove_prefix(end + 1);
  return value;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

}  // namespace

std::array<char, trailerSize> encodeTrailer(const Trailer& trailer) {
  std::array<char, trailerSize> out{};
  putLittleEndian(out.data(), trailer.contentLength);
  putLittleEndian(out.data() + 8, trailer.blobLength);
  trailerMagic.copy(out.data() + 16, trailerMagic.size());
  return out;
}

Checked<Trailer> parseTrailer(std::string_view trailerBytes, std::uint64_t fileSize) {
  if (fileSize < trailerSize || trailerBytes.size() != trailerSize || trailerBytes.substr(16) != trailerMagic) {
    return Verdict{errSecCSUnsigned, "no signature trailer"};
  }
  const Trailer trailer{getLittleEndian(trailerBytes.data()), getLittleEndian(trailerBytes.data() + 8)};
  if (trailer.blobLength == 0 || trailer.blobLength > maximumBlobSize) {
    return Verdict{errSecCSSignatureInvalid, "signature blob length out of range"};
  }
  // fileSize >= trailerSize, and blobLength is small, so no step overflows.
  const std::uint64_t beforeTrailer = fileSize - trailerSize;
  // In a 1000-byte file with a 200-byte blob, 968 bytes precede the trailer, so the content length
  // must be 768. Testing blobLength first keeps the subtraction from wrapping.
  if (trailer.blobLength > beforeTrailer || trailer.contentLength != beforeTrailer - trailer.blobLength) {
    return Verdict{errSecCSSignatureInvalid, "trailer lengths do not match the file size"};
  }
  return trailer;
}

std::string hexText(const std::uint8_t* bytes, std::size_t count) {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    text.push_back(digits[bytes[i] >> 4U]);
    text.push_back(digits[bytes[i] & 0x0FU]);
  }
  return text;
}

std::string encodeCodeDirectory(const CodeDirectory& directory) {
  return std::string(directoryHeader) + "identifier=" + directory.identifier + "\n" +
         "content-length=" + std::to_string(directory.contentLength) + "\n" +
         "sha256=" + hexText(directory.contentHash.data(), directory.contentHash.size()) + "\n";
}

std::optional<CodeDirectory> parseCodeDirectory(std::string_view text) {
  if (!text.starts_with(directoryHeader)) {
    return std::nullopt;
  }
  text.remove_prefix(directoryHeader.size());
  CodeDirectory directory;
  const auto identifier = takeLine(text, "identifier");
  const auto length = takeLine(text, "content-length");
  const auto hash = takeLine(text, "sha256");
  // A failed takeLine leaves the text as it was, so one test after all three calls is enough. A
  // length of "0" passes but "007" does not, which leaves one spelling for each number.
  if (!identifier || !length || !hash || !text.empty() || identifier->empty() ||
      identifier->size() > maximumIdentifierLength || identifier->find('\0') != std::string_view::npos ||
      hash->size() != 64 || length->empty() || (length->size() > 1 && length->front() == '0')) {
    return std::nullopt;
  }
  directory.identifier = std::string(*identifier);
  const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), directory.contentLength);
  // from_chars stops at the first non-digit, so "12x" fails the end test; a value beyond 64 bits
  // fails the error test.
  if (error != std::errc() || end != length->data() + length->size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < 32; ++i) {
    // The size test above makes 63 the last index read. "a3" gives 10 * 16 + 3 = 163, while "A3"
    // is refused.
    const int high = hexDigit((*hash)[2 * i]);
    const int low = hexDigit((*hash)[2 * i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    directory.contentHash[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return directory;
}

}  // namespace ulmik::codesign
