// Which user namespace a process runs in.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace ulmik::process {

// The namespace's identity: the device and inode of its nsfs file.
struct NamespaceIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const NamespaceIdentity&) const = default;
};

// The user namespace of the process `pidfd` pins, whose identifier is
// `pid`: through the pidfd itself where the kernel can (Linux 6.11: no pid
// to reuse), else through /proc/<pid>/ns/user, an answer the caller must
// confirm by checking the process is still alive afterwards. Nothing when
// the process has ended or the kernel refuses.
std::optional<NamespaceIdentity> userNamespaceOf(int pidfd, pid_t pid);

// The user namespace this process runs in (a value that matches no peer
// when /proc cannot be read).
NamespaceIdentity ownUserNamespace();

}  // namespace ulmik::process
