// Whether a listening Unix socket is bound to a given socket file, asked
// of the kernel (sock_diag: NETLINK_SOCK_DIAG, UNIX_DIAG with
// UDIAG_SHOW_VFS, which names the file each socket is bound to by device
// and inode). Nothing connects to anything: the owner of the socket never
// sees the question.
#pragma once

#include <sys/types.h>

#include <optional>

namespace ulmik::ipc {

// True when some socket of this network namespace listens on the file
// `device`/`inode`; nothing when the kernel cannot tell.
std::optional<bool> listeningSocketBoundTo(dev_t device, ino_t inode);

}  // namespace ulmik::ipc
