// What an allowed request asks to do, as the authorization step names it:
// the kind of action (verbs/action_kind.h) and the details an
// authentication dialog shows: the tool, the verb words and, where the row
// has one, the device or processor it acts on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fields/field_rules.h"
#include "verbs/action_kind.h"
#include "verbs/processor_number.h"

namespace ulmik::policy {

struct RequestedAction {
  verbs::ActionKind kind = verbs::ActionKind::missing;
  std::string tool;  // the canonical path run: a tool's or the shell's
  // "eraseDisk", "apfs deleteVolume"; for a chain its commands' verbs
  // joined by " && ".
  std::string verb;
  // "device" (a disk, volume or mount point) or "processor", and what the
  // request acts on there, every one of them joined by ", ", each in the
  // one spelling the tool reads it as (canonicalObject); both empty for a
  // row without one. A chain names the processors of all its commands.
  std::string objectKey;
  std::string object;
};

inline constexpr char deviceKey[] = "device";
inline constexpr char processorKey[] = "processor";

// The word an authorization names for an operand the grammar accepted: a
// processor as its number in plain decimal ("+0" and "00" are processor
// 0), a device without the white space the grammar trims (" disk0" is
// disk0). A rule about "0" or "disk0" then holds for every spelling the
// tool takes for it.
inline std::string canonicalObject(std::string_view word, bool processor) {
  if (processor) {
    const std::optional<unsigned> number = verbs::processorNumber(word);
    return number ? std::to_string(*number) : std::string(word);
  }
  return std::string(fields::trimmed(word));
}

// Appends `word`'s canonical form to a list of objects.
inline void addObject(std::string& objects, std::string_view word, bool processor) {
  objects += objects.empty() ? "" : ", ";
  objects += canonicalObject(word, processor);
}

}  // namespace ulmik::policy
