/*
 * Holds APFS diskutil requests against the command policy and pins which argument lists are
 * allowed. Two routes lead to a verdict: tables of whole requests go to expectVerdicts, while the
 * option tails are joined to a base request and put to policy::isCommandAllowed directly. The last
 * test leaves requests aside and checks single field rules on bare strings, so a changed verdict
 * can be traced to either a field or the layout around it. Most tables set an allowed request
 * beside near misses that differ in one word, its case or the argument count.
 */
#include "verbs/apfs_container_verbs.h"

#include <gtest/gtest.h>

#include "verdict_table.h"

namespace ulmik::verbs {
namespace {

using testing::expectVerdicts;
using testing::repeated;
using Words = std::vector<std::string>;

constexpr std::string_view diskutil = "/usr/sbin/diskutil";

// Takes the base by value, so appending the tail changes only this copy and the caller can reuse
// the same base for the next case.
Words with(Words base, const Words& tail) {
  base.insert(base.end(), tail.begin(), tail.end());
  return base;
}

// Sub-verbs match by exact case: `createcontainer` and `APFS` are refused although the operand is
// good. createContainer takes a whole disk, a slice or a name such as `disk2s1s1`, whereas
// deleteVolume and lockVolume need a slice, so `disk3` fails where `disk3s2` passes. Each of the
// three takes exactly one operand here; a missing or an extra word refuses the request.
TEST(ApfsDispatch, ThirteenSubVerbsAndFixedOperandOnes) {
  expectVerdicts(diskutil, {
                               {{"apfs"}, false},
                               {{"apfs", "list"}, false},
                               {{"apfs", "createcontainer", "disk2"}, false},
                               {{"APFS", "createContainer", "disk2"}, false},
                               {{"apfs", "createContainer", "disk2"}, true},
                               {{"apfs", "createContainer", "disk2s1"}, true},
                               {{"apfs", "createContainer", "disk2s1s1"}, true},
                               {{"apfs", "createContainer"}, false},
                               {{"apfs", "createContainer", "disk2", "disk3"}, false},
                               {{"apfs", "deleteVolume", "disk3s2"}, true},
                               {{"apfs", "lockVolume", "disk3s2"}, true},
                               {{"apfs", "deleteVolume", "disk3"}, false},
                               {{"apfs", "lockVolume", "disk3"}, false},
                               {{"apfs", "deleteVolume", "disk3s2", "x"}, false},
                               {{"apfs", "lockVolume", "disk3s2", "-force"}, false},
                           });
}

// The format is trimmed but keeps its case: ` APFSX ` passes and `apfs` does not. A volume name of
// 127 letters is the longest accepted and 128 is refused, as are a slash, a colon or a tab inside
// it. eraseVolume names its volume through `-name` in a fixed place, so the bare name or `-Name`
// is refused, and its operand must be a slice.
TEST(ApfsAddAndEraseVolume, FixedPositions) {
  expectVerdicts(diskutil, {
                               {{"apfs", "addVolume", "disk3", "APFS", "Data"}, true},
                               {{"apfs", "addVolume", "disk3s1", " APFSX ", "Data"}, true},
                               {{"apfs", "addVolume", "disk3", "apfs", "Data"}, false},
                               {{"apfs", "addVolume", "disk3", "APFS (Encrypted)", "Data"}, false},
                               {{"apfs", "addVolume", "disk3", "JHFS+", "Data"}, false},
                               {{"apfs", "addVolume", "disk3", "APFS"}, false},
                               {{"apfs", "addVolume", "disk3", "APFS", repeated("n", 127)}, true},
                               {{"apfs", "addVolume", "disk3", "APFS", repeated("n", 128)}, false},
                               {{"apfs", "addVolume", "disk3", "APFS", "a/b"}, false},
                               {{"apfs", "addVolume", "disk3", "APFS", "a:b"}, false},
                               {{"apfs", "addVolume", "disk3", "APFS", "a\tb"}, false},
                               {{"apfs", "eraseVolume", "disk3s2", "-name", "Data"}, true},
                               {{"apfs", "eraseVolume", "disk3s2", "Data"}, false},
                               {{"apfs", "eraseVolume", "disk3s2", "-Name", "Data"}, false},
                               {{"apfs", "eraseVolume", "disk3", "-name", "Data"}, false},
                               {{"apfs", "eraseVolume", "disk3s2", "-name", repeated("n", 128)}, false},
                           });
}

// Both base requests are allowed on their own by the test above, so each verdict below is decided
// by the tail alone.
TEST(ApfsAddAndEraseVolume, OptionTails) {
  const Words add = {"apfs", "addVolume", "disk3", "APFS", "Data"};
  const Words erase = {"apfs", "eraseVolume", "disk3s2", "-name", "Data"};
  // One tail carries two verdicts because the verbs share only part of their options: `-reserve`,
  // `-quota`, `-mountpoint` and `-nomount` pass for addVolume only. Options are read left to
  // right, each taking its value with it. In `-passphraseHint -nomount -nomount` the first
  // `-nomount` is the hint and the second is an option, so addVolume allows the tail and
  // eraseVolume refuses it.
  const struct {
    // Words placed after the complete base request; repeating an option is not refused for that
    // alone, as the doubled `-stdinpassphrase` shows.
    Words tail;
    bool addAllowed;
    bool eraseAllowed;
  } cases[] = {
      {{"-role", ""}, true, true},
      {{"-role", "   "}, true, true},
      {{"-role", "V"}, true, true},
      {{"-role", "0"}, true, true},
      {{"-role", "BRV"}, true, true},
      {{"-role", "v"}, false, false},
      {{"-role", "clear"}, false, false},
      {{"-role", "0V"}, false, false},
      {{"-role", "V0"}, false, false},
      {{"-role"}, false, false},
      {{"-reserve", "0"}, true, false},
      {{"-reserve", "R"}, true, false},
      {{"-quota", "10g"}, true, false},
      {{"-quota", "1.5T"}, true, false},
      {{"-quota", "limits"}, false, false},
      {{"-reserve", "mapsize"}, false, false},
      {{"-reserve", "10"}, false, false},
      {{"-quota", "10 GB"}, false, false},
      {{"-group", "disk3s1"}, true, true},
      {{"-groupWith", "disk3s1"}, true, true},
      {{"-sibling", "disk3s1"}, true, true},
      {{"-group", "disk3"}, false, false},
      {{"-sibling", "disk3"}, false, false},
      {{"-mountpoint", "/Volumes/Data"}, true, false},
      {{"-mountpoint", "/"}, false, false},
      {{"-mountpoint"}, false, false},
      {{"-nomount"}, true, false},
      {{"-stdinpassphrase"}, true, true},
      {{"-stdinpassphrase", "-stdinpassphrase"}, true, true},
      {{"-passphrase", "secret"}, false, false},
      {{"-passphraseHint", "my hint"}, true, true},
      {{"-passphraseHint", "-nomount"}, true, true},  // a value is the next argument, whatever it is
      {{"-passphraseHint", "-nomount", "-nomount"}, true, false},
      {{"-passphraseHint", "a\nb"}, false, false},
      {{"-passphraseHint"}, false, false},
      {{"-stdinpassphrase", "-role", "S", "-group", "disk3s1", "-passphraseHint", "h"}, true, true},
      {{"-Nomount"}, false, false},
      {{"-nomount "}, false, false},
      {{"Data"}, false, false},
  };
  // Every tail is tried on both verbs, so a new row must state both verdicts even when it is about
  // one of them.
  for (const auto& c : cases) {
    EXPECT_EQ(policy::isCommandAllowed(diskutil, with(add, c.tail), "/"), c.addAllowed) << testing::describe(c.tail);
    EXPECT_EQ(policy::isCommandAllowed(diskutil, with(erase, c.tail), "/"), c.eraseAllowed)
        << testing::describe(c.tail);
  }
}

// After the container come no words, one name, or a triplet of format, name and size; two words or
// four are refused. The triplet's size is trimmed and `0` passes where `10g` fails, and its format
// may not be free space. `-force` is recognized only in that exact spelling and narrows the
// operand to a slice: `disk0s2` passes and `disk0` does not.
TEST(ApfsDeleteContainer, ForceSliceAndTailLengths) {
  // The 40-letter name under `MS-DOS FAT32` is allowed, so the short FAT name limit that eraseDisk
  // applies does not hold for this verb.
  expectVerdicts(diskutil, {
                               {{"apfs", "deleteContainer", "disk3"}, true},
                               {{"apfs", "deleteContainer", "disk0s2"}, true},
                               {{"apfs", "deleteContainer", "disk3", "Old"}, true},
                               {{"apfs", "deleteContainer", "disk3", "JHFS+", "Old", "0"}, true},
                               {{"apfs", "deleteContainer", "disk3", "JHFS+", "Old", " 0 "}, true},
                               {{"apfs", "deleteContainer", "disk3", "JHFS+", "Old", "10g"}, false},
                               {{"apfs", "deleteContainer", "disk3", "free", "Old", "0"}, false},
                               {{"apfs", "deleteContainer", "disk3", " free ", "Old", "0"}, false},
                               {{"apfs", "deleteContainer", "disk3", "Free Space", "Old", "0"}, false},
                               {{"apfs", "deleteContainer", "disk3", "A", "B"}, false},
                               {{"apfs", "deleteContainer", "disk3", "FREE", "Old", "0"}, true},
                               {{"apfs", "deleteContainer", "disk3", "MS-DOS FAT32", repeated("n", 40), "0"}, true},
                               {{"apfs", "deleteContainer", "disk3", "JHFS+", "Old", "0", "x"}, false},
                               {{"apfs", "deleteContainer", "-force", "disk0s2"}, true},
                               {{"apfs", "deleteContainer", "-force", "disk0s2", "Old"}, true},
                               {{"apfs", "deleteContainer", "-force", "disk0"}, false},
                               {{"apfs", "deleteContainer", "-force"}, false},
                               {{"apfs", "deleteContainer", "-Force", "disk0s2"}, false},
                               {{"apfs", "deleteContainer"}, false},
                           });
}

// `limits` is a query that must stand alone. A size may stand alone or be followed by whole
// triplets: `50g` with `JHFS+ Data 10g` passes, but with `JHFS+ Data` two words are left over and
// the request is refused.
TEST(ApfsResizeContainer, LimitsAloneOrSizeWithTriplets) {
  expectVerdicts(diskutil, {
                               {{"apfs", "resizeContainer", "disk3", "limits"}, true},
                               {{"apfs", "resizeContainer", "disk3", "limits", "x"}, false},
                               {{"apfs", "resizeContainer", "disk3", "mapsize"}, false},
                               {{"apfs", "resizeContainer", "disk3", "0"}, true},
                               {{"apfs", "resizeContainer", "disk3", "R"}, true},
                               {{"apfs", "resizeContainer", "disk3", "50g", "JHFS+", "Data", "10g"}, true},
                               {{"apfs", "resizeContainer", "disk3", "50g", "JHFS+", "Data"}, false},
                               {{"apfs", "resizeContainer", "disk3"}, false},
                               {{"apfs", "resizeContainer", "Disk3", "0"}, false},
                           });
}

// The role of a new volume may be blank, a lone `0`, or capital role letters. It is stricter than
// changeVolumeRole, which also takes `clear` and small letters but refuses an empty role, so the
// two rules cannot be merged.
TEST(ApfsFieldRules, NewRoleAndNonFreeFormat) {
  testing::expectRule(isNewVolumeRole, {{"", true},
                                        {" ", true},
                                        {"0", true},
                                        {"BRVITSDEXHCY", true},
                                        {"v", false},
                                        {"clear", false},
                                        {"00", false},
                                        {"0V", false}});
  // The free-space words are compared after trimming but with their case kept: ` Free Space ` is
  // still free space and refused, while `FREE` and `Free space` count as ordinary format names.
  // The triplet lists of the partition verbs differ here, since they do not trim before that
  // comparison.
  testing::expectRule(
      isNonFreePartitionFormat,
      {{"JHFS+", true}, {"FREE", true}, {"Free space", true}, {"free", false}, {" Free Space ", false}, {"", false}});
  // This rule knows nothing of the format, which is why 40 letters pass here and in the FAT32 row
  // of deleteContainer.
  testing::expectRule(isGeneralVolumeName, {{"Data", true}, {repeated("n", 40), true}, {"a:b", false}});
}

}  // namespace
}  // namespace ulmik::verbs
