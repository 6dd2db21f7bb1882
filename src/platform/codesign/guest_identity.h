// Whether the kernel vouches that a peer runs the code of its executable.
//
// On Linux /proc/<pid>/exe alone proves nothing: a process can repoint it
// (PR_SET_MM_MAP from a user namespace of its own) or connect first and
// exec a signed client after. The client is therefore installed setgid to a
// group without members, and only the kernel can have given a process that
// group at connect time: by executing that file. What is left to check
// here is that the file is one only root can have made or changed, and that
// the peer is not in a user namespace whose group map could forge the
// group.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/codesign/guest_code.h"
#include "platform/codesign/status.h"

namespace ulmik::codesign {

struct ClientInstallation {
  gid_t group;                      // the client group
  NamespaceIdentity userNamespace;  // the helper's own user namespace
};

// errSecCSGuestInvalid, with the reason, unless the peer shares the
// helper's user namespace and its executable is a regular file owned by
// root, of the client group, setgid with group execute, and writable by
// neither group nor others. Reads no byte of the file.
Verdict checkGuestIdentity(const GuestCode& code, const ClientInstallation& expected);

// The file checks of the above alone, for the executable open at `fd`:
// every way the file differs from an installed client of `group`, in words
// ("is not owned by root"); empty when there is none. ulmik-codesign asks
// the same with `verify --helper`. Reads no byte of the file.
std::vector<std::string> installationDefects(int fd, gid_t group);

}  // namespace ulmik::codesign
