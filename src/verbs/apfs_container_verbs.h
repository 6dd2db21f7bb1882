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
inline constexpr FieldRule generalVolumeName{isGeneralVolumeName, "name",
                                             "a volume name of 1 to 127 characters without /, :, tabs or line breaks"};
// Empty, "0" or a run of the upper-case role letters.
bool isNewVolumeRole(std::string_view text);
inline constexpr FieldRule newVolumeRole{isNewVolumeRole, "new-role",
                                         "empty, 0, or role letters in capitals (BRVITSDEXHCY)"};
// A partition format other than the two free-space words.
bool isNonFreePartitionFormat(std::string_view text);
inline constexpr FieldRule nonFreePartitionFormat{isNonFreePartitionFormat, "kept-format",
                                                  "a partition format other than `Free Space` and `free`"};

}  // namespace ulmik::verbs
