#include "platform/ipc/connection_count.h"

#include <netinet/tcp.h>
#include <sys/stat.h>

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "platform/ipc/unix_sockets.h"

namespace ulmik::ipc {

std::optional<HelperConnections> countHelperConnections(const char* socketPath, uid_t user) {
  const std::optional<std::vector<UnixSocket>> sockets =
      unixSockets(1U << TCP_ESTABLISHED, UDIAG_SHOW_NAME | UDIAG_SHOW_PEER | UDIAG_SHOW_UID, socketPath);
  if (!sockets) {
    return std::nullopt;
  }
  // The helper's side carries the path's name, but so could a socket any
  // user bound to the same text in a mount namespace of its own: only
  // root's count, since the helper runs as root and no other user can
  // create a socket owned by root.
  std::unordered_set<std::uint32_t> helperSide;
  for (const UnixSocket& socket : *sockets) {
    if (socket.named && socket.uid == std::optional<std::uint32_t>(0)) {
      helperSide.insert(socket.inode);
    }
  }
  HelperConnections counted;
  counted.total = helperSide.size();
  for (const UnixSocket& socket : *sockets) {
    if (!socket.named && socket.uid == user && helperSide.contains(socket.peer)) {
      ++counted.ofUser;
    }
  }
  return counted;
}

std::optional<bool> listenedOn(const char* socketPath) {
  struct stat file {};
  if (::stat(socketPath, &file) != 0 || !S_ISSOCK(file.st_mode)) {
    return std::nullopt;
  }
  return listeningSocketBoundTo(file.st_dev, file.st_ino);
}

}  // namespace ulmik::ipc
