// The diskutil "apfs" family: its dispatch, and the sub-verbs that create,
// resize and delete containers and add, erase, delete and lock volumes.
#pragma once

#include <string_view>

#include "policy/arguments.h"

namespace ulmik::verbs {

using policy::Arguments;

// Index 0 "apfs", index 1 the sub-verb.
bool isAllowedApfsCommand(Arguments arguments);

// Each checks its sub-verb at index 1, not index 0.
bool isAllowedApfsAddVolume(Arguments arguments);
bool isAllowedApfsEraseVolume(Arguments arguments);
bool isAllowedApfsDeleteContainer(Arguments arguments);
bool isAllowedApfsResizeContainer(Arguments arguments);

// A volume name under the general rule, whatever the request's format.
bool isGeneralVolumeName(std::string_view text);
// Empty, "0" or a run of the upper-case role letters.
bool isNewVolumeRole(std::string_view text);
// A partition format other than the two free-space words.
bool isNonFreePartitionFormat(std::string_view text);

}  // namespace ulmik::verbs
