// Finding the code of the process on the other end of a connection.
#pragma once

#include <sys/types.h>

#include "platform/codesign/status.h"
#include "platform/process/unique_fd.h"
#include "platform/process/user_namespace.h"

namespace ulmik::codesign {

using process::NamespaceIdentity;

struct GuestCode {
  process::UniqueFd executable;     // the peer's executable, opened through /proc
  NamespaceIdentity userNamespace;  // the peer's user namespace
};

// `pidfd` pins the peer process and `pid` is its identifier (both taken
// from the connected socket). Takes the peer's user namespace (through the
// pidfd where the kernel can, else /proc/<pid>/ns/user), opens
// /proc/<pid>/exe, then confirms through the pidfd that the same process is
// still alive: a peer that exited (or is a zombie) in between is
// errSecCSNoSuchCode. The identifier alone is never trusted, since it may
// have been reused.
Checked<GuestCode> copyGuestCode(int pidfd, pid_t pid);

using process::ownUserNamespace;

}  // namespace ulmik::codesign
