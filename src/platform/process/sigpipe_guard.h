// Keeps SIGPIPE from ending the process while this thread writes to a pipe
// whose reader may be gone: the write then fails with EPIPE instead.
#pragma once

#include <signal.h>

namespace ulmik::process {

class SigpipeGuard {
 public:
  SigpipeGuard();
  // Discards a SIGPIPE raised meanwhile on this thread, then restores the mask.
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t previousMask_{};
  bool wasPending_ = false;
};

}  // namespace ulmik::process
