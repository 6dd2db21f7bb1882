// How many connections to the helper a user holds, as the kernel's socket
// diagnostics (sock_diag) list them: what a client asks when the helper
// closed its connection before authentication, to tell "too many
// connections from your user" from a refused admission. The helper sends
// nothing on a connection it refuses (not even a reason: a refused
// connection is closed without serving any message), so the client asks
// the kernel instead, which any process may do.
//
// The helper's side of each connection is a socket accepted on the
// listening one, so it carries the listening socket's path as its name;
// its peer is the client's socket, owned by the uid that made it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>

namespace ulmik::ipc {

struct HelperConnections {
  std::size_t total = 0;   // every connection the helper holds
  std::size_t ofUser = 0;  // those whose client socket is the user's
};

// Nothing when the kernel cannot be asked.
std::optional<HelperConnections> countHelperConnections(const char* socketPath, uid_t user);

// Whether a socket listens on the socket file at `socketPath` (the helper,
// or systemd's socket unit for it), matched by the file's inode and device
// rather than by the path's text, which a socket in another mount
// namespace may share. Nothing when there is no socket file there or the
// kernel cannot be asked.
std::optional<bool> listenedOn(const char* socketPath);

}  // namespace ulmik::ipc
