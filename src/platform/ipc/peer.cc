#include "platform/ipc/peer.h"

#include <sys/socket.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; Debian 12's headers predate it
#endif

namespace ulmik::ipc {

Peer readPeer(int socket) {
  Peer peer;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && length == sizeof credentials) {
    peer.processIdentifier = credentials.pid;
    peer.userIdentifier = credentials.uid;
  }
  int pidfd = -1;
  length = sizeof pidfd;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && length == sizeof pidfd) {
    peer.pidfd.reset(pidfd);
  }
  return peer;
}

}  // namespace ulmik::ipc
