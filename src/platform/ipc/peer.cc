/*
 * Fills a Peer from the credentials recorded on the socket, then adds a pidfd, taken from the
 * socket itself or else opened by process number.
 */
#include "platform/ipc/peer.h"

#include <sys/socket.h>
#include <sys/syscall.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; Debian 12's headers predate it
#endif

namespace ulmik::ipc {

Peer readPeer(int socket) {
  Peer peer;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return peer;
  }
  peer.processIdentifier = credentials.pid;
  peer.userIdentifier = credentials.uid;
  peer.groupIdentifier = credentials.gid;
  int pidfd = -1;
  // getsockopt overwrites length with the size it wrote, so it is set afresh for each call.
  length = sizeof pidfd;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && length == sizeof pidfd) {
    peer.pidfd.reset(pidfd);
  } else if (credentials.pid > 0) {
    peer.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, credentials.pid, 0U)));
  }
  return peer;
}

}  // namespace ulmik::ipc
