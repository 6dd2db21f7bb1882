// Unix stream sockets as the kernel's socket diagnostics list them
// (sock_diag: NETLINK_SOCK_DIAG, UNIX_DIAG). Any process may ask, and the
// owner of a socket never sees the question. The helper asks whether a
// socket file is still listened on before it replaces one; a client asks
// how many connections its user holds, and whether anything still listens
// on the helper's socket, when the helper closed its connection unheard.
#pragma once

#include <linux/unix_diag.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ulmik::ipc {

// One socket of the dump.
struct UnixSocket {
  std::uint32_t inode = 0;
  std::uint32_t peer = 0;            // the inode of its peer's socket (UDIAG_SHOW_PEER)
  std::optional<std::uint32_t> uid;  // its owner (UDIAG_SHOW_UID)
  bool named = false;                // bound to (or accepted on) the name asked about (UDIAG_SHOW_NAME)
  // The file it is bound to, in the kernel's encoding of the device
  // (UDIAG_SHOW_VFS); none when not asked for, or bound to no file.
  std::optional<unix_diag_vfs> file;
};

// Every Unix stream socket of this network namespace in one of `states`
// (bits of the TCP_* states), with what `show` asks for (UDIAG_SHOW_*);
// `named` tells those bound to `name`. Nothing when the kernel cannot be
// asked.
std::optional<std::vector<UnixSocket>> unixSockets(std::uint32_t states, std::uint32_t show,
                                                   std::string_view name = {});

// True when some socket listens on the file `device`/`inode`, matched by
// the file rather than by the path's text (which a socket in another mount
// namespace may share); nothing when the kernel cannot tell.
std::optional<bool> listeningSocketBoundTo(dev_t device, ino_t inode);

}  // namespace ulmik::ipc
