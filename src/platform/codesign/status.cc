/*
 * Maps a status code to a fixed English phrase for people to read. The phrases are string
 * literals, so the returned view stays valid and nobody has to free it.
 */
#include "platform/codesign/status.h"

namespace ulmik::codesign {

std::string_view describeStatus(Status status) {
  switch (status) {
    case errSecSuccess:
      return "valid and satisfies the requirement";
    case errSecCSSignatureInvalid:
      return "signature of invalid or unsupported format";
    case errSecCSInternalError:
      return "internal error";
    case errSecCSReqFailed:
      return "requirement not satisfied";
    case errSecCSReqUnsupported:
      return "requirement outside the supported subset";
    case errSecCSReqInvalid:
      return "requirement text invalid";
    case errSecCSSignatureFailed:
      return "signature invalid (code or signature modified)";
    case errSecCSUnsigned:
      return "code object is not signed";
    case errSecCSGuestInvalid:
      return "process not vouched for by the kernel as running the client's code";
    case errSecCSNoSuchCode:
      return "no such code";
    // Status is a plain integer, so a value without a case can arrive, and the compiler does not
    // point out a constant that lacks one.
    default:
      return "unknown status";
  }
}

}  // namespace ulmik::codesign
