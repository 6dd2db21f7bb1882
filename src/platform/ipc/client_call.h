// The client side of the wire contract over a socket already connected to
// the helper (peer-to-peer D-Bus: no bus, no greeting): the connect itself,
// kept apart so that a setgid caller can hold its group around it alone,
// and the one call made over it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/process/unique_fd.h"

namespace ulmik::ipc {

struct PingCall {};
struct RunCall {
  std::string path;
  std::vector<std::string> arguments;
  std::optional<std::string> input;  // RunExecutableWithInput when present
};
using HelperCall = std::variant<PingCall, RunCall>;

struct RunResult {
  std::int64_t status = -1;
  std::string standardOutput;
  std::string standardError;
};

// Why no reply came, by what the user can do about it.
enum class CallFailure { none, notRunning, notAdmitted, noReplyInTime, noPermission, failed };

struct CallOutcome {
  CallFailure failure = CallFailure::none;
  std::string problem;  // set with a failure, for the user
  RunResult result;     // a RunCall's reply
};

// Calls must outlast the helper's own limits (60 s to feed the input, 60 s
// for the streams after it, and the 10-second termination grace).
inline constexpr std::uint64_t callTimeoutMicroseconds = 300ULL * 1000 * 1000;

struct ConnectOutcome {
  process::UniqueFd socket;  // connected, or empty with `error`
  int error = 0;             // errno of socket() or connect()
};

// How long connect() may wait while the helper's queue of connections not
// yet accepted is full (a flood out-paces its accepting, or it is stopped):
// then the connect fails with EAGAIN, the helper "busy", instead of
// waiting for as long as the flood lasts.
inline constexpr std::chrono::milliseconds connectTimeout{10000};

// socket() + connect() to `socketPath` (its wait bounded by `bound`, and
// resumed after a signal), nothing else: no allocation, no exception, so that a
// setgid caller can hold its group around this alone.
ConnectOutcome connectToHelper(const char* socketPath, std::chrono::milliseconds bound = connectTimeout) noexcept;

// Why connect() to `socketPath` failed with `error` (an errno value).
CallOutcome explainConnectFailure(int error, const char* socketPath);

// The same written into `text` (NUL-terminated, cut to fit) by copying
// fixed English texts and the path: no allocation, no locale, no system
// call, so that a setgid caller that still holds its group after the
// connect has run nothing else with it. Returns the kind of failure.
CallFailure describeConnectFailure(int error, const char* socketPath, std::span<char> text) noexcept;

// The first word of `call` (its path, then its arguments) that D-Bus cannot
// carry, and why; none when all can be sent. A caller checks before it
// starts anything, to say which word cannot go; callHelper checks again.
std::optional<std::string> whyNotCarried(const RunCall& call);

// Makes `call` over `connection`, which it takes over and closes before
// returning. `timeoutMicroseconds` bounds the wait for the reply.
CallOutcome callHelper(process::UniqueFd connection, const HelperCall& call,
                       std::uint64_t timeoutMicroseconds = callTimeoutMicroseconds);

}  // namespace ulmik::ipc
