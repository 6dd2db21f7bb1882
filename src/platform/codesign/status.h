// Status codes of the code-signing layer. They keep the values and the
// meanings of the macOS code-signing services, so that callers and log
// lines read the same on both platforms; 0 is success.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ulmik::codesign {

using Status = std::int32_t;

inline constexpr Status errSecSuccess = 0;
inline constexpr Status errSecCSSignatureInvalid = -67045;  // invalid or unsupported signature format
inline constexpr Status errSecCSInternalError = -67048;
inline constexpr Status errSecCSReqFailed = -67050;        // requirement not satisfied
inline constexpr Status errSecCSReqUnsupported = -67051;   // requirement outside the supported subset
inline constexpr Status errSecCSReqInvalid = -67052;       // requirement text invalid
inline constexpr Status errSecCSSignatureFailed = -67061;  // signature or content does not verify
inline constexpr Status errSecCSUnsigned = -67062;
inline constexpr Status errSecCSGuestInvalid = -67063;  // the running process is not vouched for
inline constexpr Status errSecCSNoSuchCode = -67065;

// A short meaning of the status, for tools and logs.
std::string_view describeStatus(Status status);

// A status with the precise reason behind it (for tools and tests; the
// status alone is what admission acts on).
struct Verdict {
  Status status = errSecSuccess;
  std::string reason;

  [[nodiscard]] bool ok() const { return status == errSecSuccess; }
};

}  // namespace ulmik::codesign
