// Finding the code of the process on the other end of a connection.
#pragma once

#include <sys/types.h>

#include "platform/codesign/status.h"
#include "platform/process/unique_fd.h"

namespace ulmik::codesign {

struct GuestCode {
  process::UniqueFd executable;  // the peer's executable, opened through /proc
};

// `pidfd` pins the peer process and `pid` is its identifier (both taken
// from the connected socket). Opens /proc/<pid>/exe, then confirms through
// the pidfd that the same process is still alive: a peer that exited (or is
// a zombie) in between is errSecCSNoSuchCode. The identifier alone is never
// trusted, since it may have been reused.
Verdict copyGuestCode(int pidfd, pid_t pid, GuestCode& code);

}  // namespace ulmik::codesign
