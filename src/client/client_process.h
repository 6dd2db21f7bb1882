// One run of the installed setgid client on behalf of an unprivileged
// program: started with posix_spawn (its standard streams on our pipes,
// nothing else inherited, default signal dispositions and an empty mask),
// fed its input, drained, and reaped before this returns (unless a kill
// leaves it stuck in the kernel for over 2 seconds); it is watched through
// a pidfd, so a kill reaches no other process. The
// calling process's ids, signal dispositions and descriptors stay as they
// were: the input goes over a socket written with MSG_NOSIGNAL, so a client
// that is gone cannot raise SIGPIPE here.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "client/reply_frame.h"

namespace ulmik::client {

struct ClientRun {
  bool started = false;
  std::string startProblem;       // set when the client could not be started
  bool timedOut = false;          // killed at the deadline (no end of its streams, or of itself)
  std::optional<int> exitStatus;  // the client's own exit status, if it exited
  std::optional<int> signal;      // the signal that ended it, if one did
  std::string errorText;          // its standard error, the first 64 KiB
};

// Runs `client` with `words` (argv[1..]), `input` on its standard input
// (none: /dev/null), its standard output fed to `reader`. `timeout` bounds
// the whole run, the client's exit included.
ClientRun runClientProcess(const std::string& client, const std::vector<std::string>& words,
                           const std::optional<std::string>& input, FrameReader& reader,
                           std::chrono::milliseconds timeout);

}  // namespace ulmik::client
