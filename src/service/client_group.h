// The client group, and whether it can be trusted.
//
// Admission takes a process holding the client group at connect time for
// one started from the setgid client. That holds only while no one can
// obtain the group another way: as a member (listed, or as a user's
// primary group), through a group password (newgrp, sg), or by mapping it
// into a user namespace (a subordinate-gid range that covers it). The
// helper refuses to start on such a group.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <variant>

namespace ulmik::service {

// Where the account databases live (tests point them elsewhere; the group
// and passwd databases themselves are read through NSS).
struct AccountFiles {
  std::string subordinateGroups = "/etc/subgid";
};

// The gid of `name`, or why the group cannot be trusted.
std::variant<gid_t, std::string> trustedClientGroup(std::string_view name, const AccountFiles& files = {});

// A group password field that lets a non-member in: not empty (newgrp
// refuses non-members then), not locked ("!", "*") and not the shadow
// placeholder "x".
bool isUsableGroupPassword(std::string_view field);

// Whether a line "owner:first:count" of a subordinate-gid file covers `gid`.
bool subordinateRangesCover(std::string_view fileText, gid_t gid);

}  // namespace ulmik::service
