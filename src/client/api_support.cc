/*
 * Checks a C caller's run request and builds the ipc::RunCall from it, then turns the
 * ipc::RunResult that comes back into a reply the C caller owns. buildRunCall comes before the
 * call and fillReply after it; both give their outcome through report, so the returned code and
 * the error structure agree. One table ties marker words to their public numbers and serves both
 * directions: markerOf reads it by word, ulmik_marker_name by number.
 */
#include "client/api_support.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "client/failure_explanation.h"
#include "client/reply_frame.h"
#include "contract/helper_contract.h"

namespace ulmik::client {
namespace {

// ulmik_marker numbers the wire's markers: the first four in the
// contract's order, then the launch failure, then the markers added since
// (numbers already given out never change).
struct MarkerNumber {
  ulmik_marker number;
  std::string_view word;
};
// ULMIK_MARKER_LAUNCH_FAILED has no row, because no fixed word stands for it: markerOf falls back
// to it, and ulmik_marker_name gives "" for it.
constexpr auto markerNumbers = std::to_array<MarkerNumber>({
    {ULMIK_MARKER_POLICY_DENIED, contract::policyDeniedMarker},
    {ULMIK_MARKER_EXECUTABLE_NOT_FOUND, contract::executableNotFoundMarker},
    {ULMIK_MARKER_HELPER_TIMEOUT, contract::helperTimeoutMarker},
    {ULMIK_MARKER_OUTPUT_TOO_LARGE, contract::outputTooLargeMarker},
    {ULMIK_MARKER_NOT_AUTHORIZED, contract::notAuthorizedMarker},
});

// Every marker of the contract has its number: the enum follows the
// contract, not a copy of it.
consteval bool numbersEveryMarker() {
  for (const std::string_view marker : contract::failureMarkers) {
    if (std::ranges::none_of(markerNumbers, [&](const MarkerNumber& m) { return m.word == marker; })) {
      return false;
    }
  }
  // The loop alone would accept a row whose word the contract has dropped; with 5 rows against 4
  // markers, the sizes differ and the build stops.
  return markerNumbers.size() == contract::failureMarkers.size();
}
static_assert(numbersEveryMarker());

// Bytes of a reply, malloc'ed for the C caller (who frees them with free()).
bool copyBytes(const std::string& from, unsigned char*& to, std::size_t& size) {
  to = nullptr;
  size = 0;
  // An empty stream succeeds with a null pointer and size 0. malloc(0) may return null, which
  // would be taken for a lack of memory.
  if (from.empty()) {
    return true;
  }
  to = static_cast<unsigned char*>(std::malloc(from.size()));  // NOLINT(cppcoreguidelines-no-malloc)
  if (to == nullptr) {
    return false;
  }
  std::memcpy(to, from.data(), from.size());
  size = from.size();
  return true;
}

}  // namespace

ulmik_client_error_code report(ulmik_client_error* error, ulmik_client_error_code code,
                               std::string_view message) noexcept {
  if (error != nullptr) {
    error->code = code;
    // One byte is kept for the NUL, so a longer message is cut: an array of 8 would keep 7 bytes
    // of a 20-byte message.
    const std::size_t length = std::min(message.size(), sizeof error->message - 1);
    std::memcpy(error->message, message.data(), length);
    error->message[length] = '\0';
  }
  return code;
}

ulmik_client_error_code buildRunCall(const char* path, const char* const* arguments, std::size_t argumentCount,
                                     const void* input, std::size_t inputSize, bool withInput,
                                     ulmik_client_reply* reply, ulmik_client_error* error, ipc::RunCall& call) {
  // These refusals leave `reply` untouched. Past them it is overwritten without freeing, so the
  // caller must free an earlier reply's buffers first.
  if (path == nullptr || reply == nullptr || (argumentCount > 0 && arguments == nullptr) ||
      (withInput && input == nullptr && inputSize > 0)) {
    return report(error, ULMIK_CLIENT_INVALID_ARGUMENT, "a path, a reply and every argument are needed");
  }
  *reply = ulmik_client_reply{};
  if (inputSize > maximumStreamSize) {
    return report(error, ULMIK_CLIENT_INVALID_ARGUMENT, "the input is larger than one request can carry (64 MiB)");
  }
  call = ipc::RunCall{path, {}, std::nullopt};
  call.arguments.reserve(argumentCount);
  for (std::size_t i = 0; i < argumentCount; ++i) {
    if (arguments[i] == nullptr) {
      return report(error, ULMIK_CLIENT_INVALID_ARGUMENT, "an argument is NULL");
    }
    call.arguments.emplace_back(arguments[i]);
  }
  // The input is not in the call yet, so this check does not see it; the size limit above is what
  // bounds it.
  if (const std::optional<std::string> problem = ipc::whyNotCarried(call)) {
    return report(error, ULMIK_CLIENT_INVALID_ARGUMENT, *problem);
  }
  if (withInput) {
    // Size 0 gives an empty string, not nullopt, so the call still has an input. `input` may be
    // null here and is not read.
    call.input = inputSize == 0 ? std::string() : std::string(static_cast<const char*>(input), inputSize);
  }
  return ULMIK_CLIENT_OK;
}

ulmik_client_error_code codeOf(ipc::CallFailure failure) noexcept {
  switch (failure) {
    case ipc::CallFailure::none:
      return ULMIK_CLIENT_OK;
    case ipc::CallFailure::notRunning:
      return ULMIK_CLIENT_HELPER_NOT_RUNNING;
    case ipc::CallFailure::notAdmitted:
      return ULMIK_CLIENT_NOT_ADMITTED;
    case ipc::CallFailure::noReplyInTime:
      return ULMIK_CLIENT_NO_REPLY_IN_TIME;
    case ipc::CallFailure::noPermission:
      return ULMIK_CLIENT_NO_PERMISSION;
    case ipc::CallFailure::failed:
      break;
  }
  return ULMIK_CLIENT_CALL_FAILED;
}

ulmik_marker markerOf(std::int64_t status, std::string_view standardError) {
  if (status != contract::failureStatus) {
    return ULMIK_MARKER_NONE;
  }
  for (const MarkerNumber& m : markerNumbers) {
    // The whole text must match: a marker followed by a newline counts as a launch failure.
    if (m.word == standardError) {
      return m.number;
    }
  }
  return ULMIK_MARKER_LAUNCH_FAILED;
}

ulmik_client_error_code fillReply(const ipc::RunResult& result, ulmik_client_reply* reply, ulmik_client_error* error) {
  // Filled aside, so `*reply` changes only once both copies succeed; if the second fails, the
  // first is freed with it.
  ulmik_client_reply filled{};
  filled.status = result.status;
  filled.marker = markerOf(result.status, result.standardError);
  if (!copyBytes(result.standardOutput, filled.standard_output, filled.standard_output_size) ||
      !copyBytes(result.standardError, filled.standard_error, filled.standard_error_size)) {
    ulmik_client_reply_free(&filled);
    return report(error, ULMIK_CLIENT_OUT_OF_MEMORY, "out of memory for the reply");
  }
  *reply = filled;
  return report(error, ULMIK_CLIENT_OK, "");
}

}  // namespace ulmik::client

extern "C" {

void ulmik_client_reply_free(ulmik_client_reply* reply) {
  if (reply == nullptr) {
    return;
  }
  std::free(reply->standard_output);  // NOLINT(cppcoreguidelines-no-malloc)
  std::free(reply->standard_error);   // NOLINT(cppcoreguidelines-no-malloc)
  *reply = ulmik_client_reply{};
}

const char* ulmik_marker_name(ulmik_marker marker) {
  for (const ulmik::client::MarkerNumber& m : ulmik::client::markerNumbers) {
    if (m.number == marker) {
      // Each marker is a string literal of the contract, so it ends with a NUL.
      return m.word.data();
    }
  }
  return "";
}

const char* ulmik_marker_explanation(ulmik_marker marker) {
  // Answered before the lookup, which goes by name and would get only "" for this marker.
  if (marker == ULMIK_MARKER_LAUNCH_FAILED) {
    return "the tool could not be started";
  }
  const std::optional<std::string_view> explanation = ulmik::client::explainMarker(ulmik_marker_name(marker));
  // The explanations are string literals too.
  return explanation ? explanation->data() : "";
}

const char* ulmik_client_installed_path(void) { return ULMIK_INSTALLED_CLIENT_PATH; }

}  // extern "C"
