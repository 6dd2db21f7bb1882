/*
 * Blocks SIGPIPE for the calling thread on construction; destruction consumes one raised
 * meanwhile, then restores the earlier mask.
 */
#include "platform/process/sigpipe_guard.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace ulmik::process {
namespace {

sigset_t sigpipeOnly() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

SigpipeGuard::SigpipeGuard() {
  sigset_t pending;
  sigemptyset(&pending);
  static_cast<void>(sigpending(&pending));
  wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  const sigset_t set = sigpipeOnly();
  static_cast<void>(pthread_sigmask(SIG_BLOCK, &set, &previousMask_));
}

SigpipeGuard::~SigpipeGuard() {
  // A SIGPIPE that was pending before the guard stays pending.
  if (!wasPending_) {
    const sigset_t set = sigpipeOnly();
    const timespec immediately{0, 0};
    while (sigtimedwait(&set, nullptr, &immediately) < 0 && errno == EINTR) {
    }
  }
  // Must follow the wait above: unblocking first would deliver the signal.
  static_cast<void>(pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr));
}

}  // namespace ulmik::process
