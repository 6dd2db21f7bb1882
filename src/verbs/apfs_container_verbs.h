// The diskutil "apfs" family: the "apfs" verb with its sub-verbs, and those
// that create, resize and delete containers and add, erase, delete and lock
// volumes.
#pragma once

#include <span>
#include <string_view>

#include "verbs/grammar.h"

namespace ulmik::verbs {

// The one row of "apfs": its sub-verb is a row of the apfs tables.
std::span<const Command> apfsCommands();
std::span<const Command> apfsContainerCommands();

// A volume name under the general rule, whatever the request's format.
bool isGeneralVolumeName(std::string_view text);
// Empty, "0" or a run of the upper-case role letters.
bool isNewVolumeRole(std::string_view text);
// A partition format other than the two free-space words.
bool isNonFreePartitionFormat(std::string_view text);

}  // namespace ulmik::verbs
