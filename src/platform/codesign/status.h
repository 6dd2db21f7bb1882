// Status codes of the code-signing layer. They keep the values and the
// meanings of the macOS code-signing services, so that callers and log
// lines read the same on both platforms; 0 is success.
//
// How the layer reports errors: every check answers with a value, a Verdict
// (status and reason), or a Checked<T> where it has something to give back
// (the thing, or the Verdict saying why not). Nothing is handed back
// through out-parameters, and OpenSSL's failures become Verdicts
// (errSecCSInternalError) rather than exceptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// A value, or the failed Verdict that stands in its place.
template <typename T>
class Checked {
 public:
  Checked(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // A "failure" that says success would read as success without a value.
  Checked(Verdict failure)  // NOLINT(google-explicit-constructor)
      : verdict_(failure.ok() ? Verdict{errSecCSInternalError, "no value"} : std::move(failure)) {}

  [[nodiscard]] bool ok() const { return value_.has_value(); }
  // Success when there is a value.
  [[nodiscard]] const Verdict& verdict() const { return verdict_; }

  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  Verdict verdict_;
  std::optional<T> value_;
};

}  // namespace ulmik::codesign
