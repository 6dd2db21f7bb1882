// The process on the other end of a connected Unix socket, taken before any
// byte is read.
#pragma once

#include <sys/types.h>

#include "platform/process/unique_fd.h"

namespace ulmik::ipc {

struct Peer {
  pid_t processIdentifier = 0;  // 0 when the kernel could not tell (another pid namespace)
  uid_t userIdentifier = static_cast<uid_t>(-1);
  process::UniqueFd pidfd;  // pins the exact peer process; invalid if unavailable
};

// SO_PEERCRED and SO_PEERPIDFD of `socket`.
Peer readPeer(int socket);

}  // namespace ulmik::ipc
