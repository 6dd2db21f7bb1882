// The process on the other end of a connected Unix socket, taken right
// after accept, before any byte is read.
#pragma once

#include <sys/types.h>

#include "platform/process/unique_fd.h"

namespace ulmik::ipc {

struct Peer {
  // What the kernel recorded at connect(): the connecting process and its
  // effective ids at that moment (not now).
  pid_t processIdentifier = 0;  // 0 when the kernel could not tell (another pid namespace)
  uid_t userIdentifier = static_cast<uid_t>(-1);
  gid_t groupIdentifier = static_cast<gid_t>(-1);
  process::UniqueFd pidfd;  // pins the peer process; invalid if unavailable
};

// SO_PEERCRED and SO_PEERPIDFD of `socket`. Kernels before 6.5 lack
// SO_PEERPIDFD; there the pidfd is opened from the recorded identifier at
// once. That identifier may in theory have been reused in between, but
// admission first requires the recorded group, which only the client can
// have had at connect, so a reused identifier can only name a process that
// is itself a client.
Peer readPeer(int socket);

}  // namespace ulmik::ipc
