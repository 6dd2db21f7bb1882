// The one D-Bus call of the client, over a socket already connected to the
// helper (peer-to-peer: no bus, no greeting).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/unique_fd.h"

namespace ulmik::client {

struct RunResult {
  std::int64_t status = -1;
  std::string standardOutput;
  std::string standardError;
};

struct CallOutcome {
  bool delivered = false;  // false: `problem` says why no reply came
  std::string problem;
  RunResult result;
};

// Calls must outlast the helper's own limits (60 s for the streams after
// the input, the same again to feed the input, and the termination grace).
inline constexpr std::uint64_t callTimeoutMicroseconds = 300ULL * 1000 * 1000;

// Compiled in: no argument or environment can point the client elsewhere.
std::string helperSocketPath();

// Why connect() to the helper's socket failed, for the user.
std::string explainConnectFailure(int error);

// Each takes over the connected socket and closes it before returning.
CallOutcome ping(process::UniqueFd connection);
CallOutcome runExecutable(process::UniqueFd connection, const std::string& path,
                          const std::vector<std::string>& arguments, const std::optional<std::string>& input);

}  // namespace ulmik::client
