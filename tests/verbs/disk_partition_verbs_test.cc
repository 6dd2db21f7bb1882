/*
 * Pins the argument layouts of the diskutil verbs that erase and partition disks, as the command
 * policy judges them. Their shared core is the triplet of format, name and size: some verbs take
 * exactly one, some as many as a count announces, and resizeVolume any whole number after its
 * size. The first three tests check whole requests, and the last uses resizeVolume to try triplet
 * lists by themselves. Across them the rules for a name depend on the format in front of it.
 */
#include "verbs/disk_partition_verbs.h"

#include <gtest/gtest.h>

#include "verdict_table.h"

namespace ulmik::verbs {
namespace {

using testing::expectVerdicts;
using testing::repeated;

constexpr std::string_view diskutil = "/usr/sbin/diskutil";

// The word count decides whether there is a flag. Four words after the verb are format, name,
// scheme and disk; with five, the first must be exactly `-noEFI`. So `-noEFI Untitled GPT disk2`,
// being four words, has no flag, and its first word is checked as a format.
TEST(EraseDisk, FlagSlotByCount) {
  // The FAT rows show the name limit depending on the format: the twelve letters of `TWELVECHARSX`
  // are refused under `MS-DOS FAT32` and pass under `JHFS+`. The scheme is trimmed but keeps its
  // case, so ` GPT ` passes and `gpt` fails, and the target must be a whole disk.
  expectVerdicts(diskutil,
                 {
                     {{"eraseDisk", "JHFS+", "Untitled", "GPT", "disk2"}, true},
                     {{"eraseDisk", "-noEFI", "JHFS+", "Untitled", "GPT", "disk2"}, true},
                     {{"eraseDisk", "-noEFI", "Untitled", "GPT", "disk2"}, true},  // "-noEFI" as a format name
                     {{"eraseDisk", "-noefi", "JHFS+", "Untitled", "GPT", "disk2"}, false},
                     {{"eraseDisk", "JHFS+", "-noEFI", "Untitled", "GPT", "disk2"}, false},
                     {{"eraseDisk", "JHFS+", "Untitled", "GPT", "disk2", "-noEFI"}, false},
                     {{"eraseDisk", "JHFS+", "Untitled", "gpt", "disk2"}, false},
                     {{"eraseDisk", "JHFS+", "Untitled", " GPT ", "disk2"}, true},
                     {{"eraseDisk", "JHFS+", "Untitled", "GPT", "disk2s1"}, false},
                     {{"eraseDisk", "APFS (Case-sensitive, Encrypted)", "Data", "APM", "disk9"}, true},
                     {{"eraseDisk", "Some Format", "Data", "MBR", "disk9"}, true},
                     {{"eraseDisk", "UFS_1", "Data", "MBR", "disk9"}, false},
                     {{"eraseDisk", "MS-DOS FAT32", "UNTITLED", "MBR", "disk2"}, true},
                     {{"eraseDisk", "MS-DOS FAT32", "TWELVECHARSX", "MBR", "disk2"}, false},
                     {{"eraseDisk", "JHFS+", "TWELVECHARSX", "MBR", "disk2"}, true},
                     {{"eraseDisk", "JHFS+", "", "GPT", "disk2"}, false},
                     {{"eraseDisk", "JHFS+", "Untitled", "GPT"}, false},
                     {{"eraseDisk"}, false},
                     {{"eraseDisk", "-noEFI", "JHFS+", "Untitled", "GPT", "disk2", "x"}, false},
                 });
}

// The count is read as a decimal integer, so `+1` and `01` both mean one, and it must be at least
// one. It must also match what follows the scheme: a count of 2 needs six more words, and with
// only three the request is refused.
TEST(PartitionDisk, CountSchemeAndExactlyThatManyTriplets) {
  // A `Free Space` triplet must carry the name `free`, in any case, while under FAT32
  // `UNTITLED123` with 11 characters is the longest name that passes. In the overflow rows, 3
  // times 6148914691236517206 is 2 more than 2 to the 64th and would wrap to 2, so a count must
  // not be trusted after a plain multiplication.
  expectVerdicts(diskutil,
                 {
                     {{"partitionDisk", "disk2", "1", "GPT", "JHFS+", "Untitled", "100%"}, true},
                     {{"partitionDisk", "disk2", "+1", "GPT", "JHFS+", "Untitled", "100%"}, true},
                     {{"partitionDisk", "disk2", "01", "GPT", "JHFS+", "Untitled", "100%"}, true},
                     {{"partitionDisk", "disk2", "2", "GPT", "JHFS+", "Untitled", "100%"}, false},
                     {{"partitionDisk", "disk2", "0", "GPT"}, false},
                     {{"partitionDisk", "disk2", "0", "GPT", "JHFS+", "Untitled", "100%"}, false},
                     {{"partitionDisk", "disk2", "-1", "GPT", "JHFS+", "Untitled", "100%"}, false},
                     {{"partitionDisk", "disk2", "one", "GPT", "JHFS+", "Untitled", "100%"}, false},
                     {{"partitionDisk", "disk2", "", "GPT", "JHFS+", "Untitled", "100%"}, false},
                     {{"partitionDisk", "disk2", "1", "GPT"}, false},
                     {{"partitionDisk", "-noEFI", "disk2", "1", "MBR", "MS-DOS FAT32", "UNTITLED", "0"}, true},
                     {{"partitionDisk", "-noEFI", "disk2", "1", "MBR", "MS-DOS FAT32", "UNTITLED12", "0"}, true},
                     {{"partitionDisk", "-noEFI", "disk2", "1", "MBR", "MS-DOS FAT32", "UNTITLED123", "0"}, true},
                     {{"partitionDisk", "-noEFI", "disk2", "1", "MBR", "MS-DOS FAT32", "UNTITLED1234", "0"}, false},
                     {{"partitionDisk", "-noEFI", "disk2", "1", "MBR"}, false},
                     {{"partitionDisk", "disk2", "1", "gpt", "JHFS+", "Untitled", "100%"}, false},
                     {{"partitionDisk", "disk2s1", "1", "GPT", "JHFS+", "Untitled", "100%"}, false},
                     {{"partitionDisk", "disk2", "1", "GPT", "Free Space", "free", "10G"}, true},
                     {{"partitionDisk", "disk2", "1", "GPT", "Free Space", "FREE", "10G"}, true},
                     {{"partitionDisk", "disk2", "1", "GPT", "Free Space", "Data", "10G"}, false},
                     {{"partitionDisk", "disk2", "2", "GPT", "JHFS+", "A", "50%", "APFS", "B", "R"}, true},
                     {{"partitionDisk", "disk2", "2", "GPT", "JHFS+", "A", "50%", "APFS", "B", "limits"}, false},
                     // three times this count overflows; no vector can hold it
                     {{"partitionDisk", "disk2", "6148914691236517206", "GPT", "JHFS+", "A", "50%"}, false},
                     {{"partitionDisk", "disk2", "9223372036854775807", "GPT", "JHFS+", "A", "50%"}, false},
                 });
}

// addPartition and splitPartition accept a slice or an absolute path such as `/Volumes/Data` but
// refuse one containing `..`. mergePartitions takes two slices and no paths appear in its rows;
// its optional first word is `force`, without a dash and in small letters.
TEST(AddSplitMerge, FixedLayoutsAndCountedTriplets) {
  // Two whole triplets, matching the count of 2 in the split request built from them.
  const std::vector<std::string> six = {"JHFS+", "A", "10G", "APFS", "B", "R"};
  std::vector<std::string> splitTwo = {"splitPartition", "disk2s2", "2"};
  splitTwo.insert(splitTwo.end(), six.begin(), six.end());
  // mergePartitions drops the free-space name rule but keeps the FAT one: `free` with `Data`
  // passes, while `MY.DISK` under `MS-DOS FAT32` is refused for its name.
  expectVerdicts(diskutil,
                 {
                     {{"addPartition", "disk2s2", "APFS", "Data", "20G"}, true},
                     {{"addPartition", "/Volumes/Data", "APFS", "Data", "20G"}, true},
                     {{"addPartition", "disk2s2", "APFS", "Data"}, false},
                     {{"addPartition", "disk2s2", "APFS", "Data", "20G", "x"}, false},
                     {{"addPartition", "disk2s2", "APFS", "Data", "limits"}, false},
                     {{"addPartition", "/Volumes/../x", "APFS", "Data", "20G"}, false},
                     {{"addPartition", "disk2s2", "free", "Free", "20G"}, true},
                     {splitTwo, true},
                     {{"splitPartition", "disk2s2", "2", "JHFS+", "A", "10G"}, false},
                     {{"splitPartition", "disk2s2", "0"}, false},
                     {{"splitPartition", "disk2s2", "1", "JHFS+", "A", "10G"}, true},
                     {{"splitPartition", "disk2s2", "1", "JHFS+", "A"}, false},
                     {{"splitPartition", "relative", "1", "JHFS+", "A", "10G"}, false},
                     {{"mergePartitions", "JHFS+", "Merged", "disk2s2", "disk2s4"}, true},
                     {{"mergePartitions", "force", "JHFS+", "Merged", "disk2s2", "disk2s4"}, true},
                     {{"mergePartitions", "-force", "JHFS+", "Merged", "disk2s2", "disk2s4"}, false},
                     {{"mergePartitions", "Force", "JHFS+", "Merged", "disk2s2", "disk2s4"}, false},
                     {{"mergePartitions", "JHFS+", "Merged", "disk2", "disk2s4"}, false},
                     {{"mergePartitions", "JHFS+", "Merged", "disk2s2", "disk2"}, false},
                     {{"mergePartitions", "free", "Data", "disk2s2", "disk2s4"}, true},  // no free-space name rule
                     {{"mergePartitions", "MS-DOS FAT32", "MY.DISK", "disk2s2", "disk2s4"}, false},
                     {{"mergePartitions", "JHFS+", "Merged", "disk2s2"}, false},
                 });
}

// Format words for free space match exactly, but the name beside them may be `free` in any case.
// `free` with `Data` is therefore refused, whereas `FREE` or ` free` with `Data` passes because
// those are ordinary formats with ordinary volume names. Lengths that are not a multiple of three
// fail, and one bad triplet refuses the whole list, as `mapsize` in the second one shows.
TEST(PartitionTripletList, LengthFormatFreeSpaceNameAndSize) {
  using Triplets = std::vector<std::string>;
  const struct {
    // The words after the plain size; an empty list is allowed and proves that the fixed part of
    // the request is good by itself.
    Triplets list;
    bool expected;
  } cases[] = {
      {{}, true},
      {{"JHFS+", "A"}, false},
      {{"JHFS+", "A", "1G", "APFS"}, false},
      {{"Free Space", "FREE", "0"}, true},
      {{"free", "Free", "50%"}, true},
      {{"free", "fr\u00C9e", "50%"}, false},
      {{"FREE", "Data", "50%"}, true},  // an ordinary format name
      {{"free", "Data", "50%"}, false},
      {{" free", "Data", "50%"}, true},  // not the exact word: the name is a volume name
      {{" free", "free", "50%"}, true},
      {{"free", " free", "50%"}, false},  // the free-space name is not trimmed
      {{"Free_Space", "free", "1G"}, false},
      {{"MS-DOS FAT32", "TOOLONGNAME1", "1G"}, false},
      {{"JHFS+", "A", "1G", "JHFS+", "B", "mapsize"}, false},
      {{"JHFS+", "A", "1G", "JHFS+", "a:b", "1G"}, false},
      {{"JHFS+", repeated("n", 127), "1G"}, true},
  };
  // A resize to a plain size takes any run of triplets after it.
  for (const auto& c : cases) {
    // The verb, slice and size stay the same for every case, so a differing verdict can come only
    // from the triplets. The request is built anew each time to keep cases apart.
    Triplets request = {"resizeVolume", "disk2s1", "10G"};
    request.insert(request.end(), c.list.begin(), c.list.end());
    EXPECT_EQ(policy::isCommandAllowed("/usr/sbin/diskutil", request, "/"), c.expected) << testing::describe(c.list);
  }
}

}  // namespace
}  // namespace ulmik::verbs
