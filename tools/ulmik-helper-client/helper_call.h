// The one D-Bus call of the client, over a socket already connected to the
// helper (peer-to-peer: no bus, no greeting).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/process/unique_fd.h"

namespace ulmik::client {

// The two calls the client makes.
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

struct CallOutcome {
  bool delivered = false;  // false: `problem` says why no reply came
  std::string problem;
  RunResult result;  // a RunCall's reply
};

// Calls must outlast the helper's own limits (60 s for the streams after
// the input, the same again to feed the input, and the termination grace).
inline constexpr std::uint64_t callTimeoutMicroseconds = 300ULL * 1000 * 1000;

// Why connect() to the helper's socket failed, for the user.
std::string explainConnectFailure(int error);

// Makes `call` over `connection`, which it takes over and closes before
// returning.
CallOutcome callHelper(process::UniqueFd connection, const HelperCall& call);

}  // namespace ulmik::client
