// A client of the helper's D-Bus interface on its Unix socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ulmik::tools {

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

std::string helperSocketPath();

CallOutcome ping(const std::string& socketPath);
CallOutcome runExecutable(const std::string& socketPath, const std::string& path,
                          const std::vector<std::string>& arguments, const std::optional<std::string>& input);

}  // namespace ulmik::tools
