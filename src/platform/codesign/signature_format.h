// The layout of a signed executable:
//
//   content | signature blob (CMS SignedData, DER) | trailer (32 bytes)
//
// The trailer holds the content length and the blob length (unsigned
// 64-bit, little-endian) and the magic text "ulmik-codesign/1". The CMS
// signs a small code directory, four lines of text:
//
//   ulmik-code-directory/1
//   identifier=<code identifier>
//   content-length=<decimal>
//   sha256=<64 lower-case hex digits of the content's SHA-256>
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codesign/status.h"

namespace ulmik::codesign {

inline constexpr std::string_view trailerMagic = "ulmik-codesign/1";
inline constexpr std::size_t trailerSize = 32;
// A signature blob holds a certificate chain and a short text; anything
// larger is not ours, and reading it would only cost the helper memory.
inline constexpr std::uint64_t maximumBlobSize = 256 * 1024;
inline constexpr std::size_t maximumIdentifierLength = 256;

struct Trailer {
  std::uint64_t contentLength = 0;
  std::uint64_t blobLength = 0;
};

std::array<char, trailerSize> encodeTrailer(const Trailer& trailer);

// errSecCSUnsigned when there is no trailer; errSecCSSignatureInvalid when
// its lengths do not add up to `fileSize` (checked without overflow) or the
// blob is too large.
Checked<Trailer> parseTrailer(std::string_view trailerBytes, std::uint64_t fileSize);

struct CodeDirectory {
  std::string identifier;
  std::uint64_t contentLength = 0;
  std::array<std::uint8_t, 32> contentHash{};
};

std::string encodeCodeDirectory(const CodeDirectory& directory);
std::optional<CodeDirectory> parseCodeDirectory(std::string_view text);

std::string hexText(const std::uint8_t* bytes, std::size_t count);

}  // namespace ulmik::codesign
