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

#include <sys/types.h>

#include <chrono>
#include <functional>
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

// Called with the client's pid once it runs and before its standard input
// ends: a client started with --wait-stdin cannot connect until then, so
// the caller can first register a polkit agent for that process.
using StartGate = std::function<void(pid_t client)>;

// Runs `client` with `words` (argv[1..]), `input` on its standard input
// (none: /dev/null, or with a gate an empty stream that ends after it),
// its standard output fed to `reader`. `timeout` bounds the whole run, the
// client's exit and the gate included.
ClientRun runClientProcess(const std::string& client, const std::vector<std::string>& words,
                           const std::optional<std::string>& input, FrameReader& reader,
                           std::chrono::milliseconds timeout, const StartGate& gate = {});

}  // namespace ulmik::client
