// Fuzzes the signature parser with whole files: the trailer, the blob's
// DER and CMS shape, the signature and the code directory. The file comes
// from an unprivileged peer and is read by root.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/codesign/signature_format.h"
#include "platform/codesign/verifier.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ulmik::codesign;  // NOLINT(google-build-using-namespace)
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  // The blob alone, as the parser sees it after the trailer.
  static_cast<void>(decodeSignature(file));
  if (size < trailerSize) {
    return 0;
  }
  const Checked<Trailer> trailer = parseTrailer(file.substr(size - trailerSize), size);
  if (!trailer.ok()) {
    return 0;
  }
  static_cast<void>(decodeSignature(file.substr(trailer->contentLength, trailer->blobLength)));
  return 0;
}
