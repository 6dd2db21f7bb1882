/*
 * Pins down which diskutil requests the command policy accepts for erasing, resizing, checking and
 * repairing volumes and for resetting permissions. Each test hands a table of argument lists and
 * expected answers to expectVerdicts, which puts every row through the policy entry with the same
 * program path. Accepted rows stand beside near misses that differ in one word, so a rule that
 * becomes looser or stricter shows up as a failing row.
 */
#include <gtest/gtest.h>

#include "verdict_table.h"

namespace ulmik::verbs {
namespace {

using testing::expectVerdicts;
using testing::repeated;

constexpr std::string_view diskutil = "/usr/sbin/diskutil";

// The target must be a slice: a whole disk (disk3) and a mount path are both refused. The name is
// judged together with the format: "free" and "Free Space" pass with FREE or Free but not with
// Data, and an ExFAT name may have 11 characters but not 12.
TEST(EraseVolume, FormatNameAndASlice) {
  expectVerdicts(diskutil, {
                               {{"eraseVolume", "APFS", "Data", "disk3s2"}, true},
                               {{"eraseVolume", "APFS", "Data", "disk3"}, false},
                               {{"eraseVolume", "APFS", "Data", "/Volumes/Data"}, false},
                               {{"eraseVolume", "APFS", "Data"}, false},
                               {{"eraseVolume", "APFS", "Data", "disk3s2", "x"}, false},
                               {{"eraseVolume", "free", "FREE", "disk3s2"}, true},
                               {{"eraseVolume", "Free Space", "Free", "disk3s2"}, true},
                               {{"eraseVolume", "free", "Data", "disk3s2"}, false},
                               {{"eraseVolume", "ExFAT", repeated("N", 12), "disk3s2"}, false},
                               {{"eraseVolume", "ExFAT", repeated("N", 11), "disk3s2"}, true},
                               {{"eraseVolume", "Bad_Format", "Data", "disk3s2"}, false},
                           });
}

// "limits" and "mapsize" must be the last word, while a size may be followed by a complete group
// of three, such as "JHFS+ Extra 20G"; two words of a group are refused. "50" fails for want of a
// unit, yet a bare "0" passes. Keywords match exactly, so " limits" with its leading space is
// judged as a size and may take a triplet.
TEST(ResizeVolume, KeywordsStandAloneAndSizesTakeTriplets) {
  // A failing row is printed with each argument in brackets, so " limits" shows as "[ limits]" and
  // its space can be seen.
  expectVerdicts(diskutil, {
                               {{"resizeVolume", "disk3s2", "limits"}, true},
                               {{"resizeVolume", "/", "mapsize"}, true},
                               {{"resizeVolume", "disk3s2", "limits", "JHFS+", "Extra", "20G"}, false},
                               {{"resizeVolume", "disk3s2", "mapsize", "x"}, false},
                               {{"resizeVolume", "disk3s2", "R"}, true},
                               {{"resizeVolume", "disk3s2", "0"}, true},
                               {{"resizeVolume", "disk3s2", "50G"}, true},
                               {{"resizeVolume", "disk3s2", "50G", "JHFS+", "Extra", "20G"}, true},
                               {{"resizeVolume", "disk3s2", "50G", "JHFS+", "Extra"}, false},
                               {{"resizeVolume", "disk3s2", "50"}, false},
                               {{"resizeVolume", "disk3s2", " limits"}, true},  // an ordinary size
                               {{"resizeVolume", "disk3s2", " limits", "JHFS+", "Extra", "20G"}, true},
                               {{"resizeVolume", "disk3s2", "LIMITS"}, false},
                               {{"resizeVolume", "/Volumes/../x", "50G"}, false},
                               {{"resizeVolume", "disk3s2"}, false},
                           });
}

// The disk verbs take a whole disk only, while repairVolume takes a slice or a mount path without
// "..". resetUserPermissions takes exactly "/" and a plain number: 0 and 65534 pass, 65535 is
// refused, and so is a sign or a leading space.
TEST(RepairVerifyAndPermissions, FixedShapes) {
  expectVerdicts(diskutil, {
                               {{"verifyDisk", "disk2"}, true},
                               {{"repairDisk", "disk2"}, true},
                               {{"verifyDisk", "disk2s1"}, false},
                               {{"repairDisk", "/Volumes/Data"}, false},
                               {{"repairVolume", "disk2s1"}, true},
                               {{"repairVolume", "/Volumes/Data"}, true},
                               {{"repairVolume", "/Volumes/../Data"}, false},
                               {{"repairVolume"}, false},
                               {{"verifyDisk"}, false},
                               {{"repairDisk", "disk2", "disk3"}, false},
                               {{"repairVolume", "disk2s1", "x"}, false},
                               {{"resetUserPermissions", "/", "501"}, true},
                               {{"resetUserPermissions", "/", "0"}, true},
                               {{"resetUserPermissions", "/", "65534"}, true},
                               {{"resetUserPermissions", "/", "65535"}, false},
                               {{"resetUserPermissions", "/", "-1"}, false},
                               {{"resetUserPermissions", "/", " 501"}, false},
                               {{"resetUserPermissions", "/Volumes/X", "501"}, false},
                               {{"resetUserPermissions", " /", "501"}, false},
                               {{"resetUserPermissions", "/", "501", "x"}, false},
                               {{"resetUserPermissions", "/"}, false},
                           });
}

}  // namespace
}  // namespace ulmik::verbs
