// What an allowed request asks to do, as the authorization step names it:
// the kind of action (verbs/action_kind.h) and the details an
// authentication dialog shows: the tool, the verb words and, where the row
// has one, the device or processor it acts on.
#pragma once

#include <string>

#include "verbs/action_kind.h"

namespace ulmik::policy {

struct RequestedAction {
  verbs::ActionKind kind = verbs::ActionKind::missing;
  std::string tool;  // the canonical path run: a tool's or the shell's
  // "eraseDisk", "apfs deleteVolume"; for a chain its commands' verbs
  // joined by " && ".
  std::string verb;
  // "device" (a disk, volume or mount point) or "processor", and the
  // request's word there; both empty for a row without one. A chain names
  // the processors of its commands, joined by ", ".
  std::string objectKey;
  std::string object;
};

inline constexpr char deviceKey[] = "device";
inline constexpr char processorKey[] = "processor";

}  // namespace ulmik::policy
