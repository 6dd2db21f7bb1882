#include "verbs/disk_partition_verbs.h"

#include "fields/field_rules.h"
#include "verbs/operand_rules.h"

namespace ulmik::verbs {
namespace {

using namespace ulmik::fields;  // NOLINT(google-build-using-namespace): the field rules read as a table

bool isEraseDiskFormat(std::string_view argument) {
  return isTrimmedMemberOf(argument, eraseFormats) || isFormatName(argument);
}

constexpr FieldRule eraseDiskFormat{isEraseDiskFormat, "erase-format",
                                    "a file system format such as JHFS+, APFS, ExFAT or MS-DOS FAT32"};

bool isPartitionScheme(std::string_view argument) { return isTrimmedMemberOf(argument, partitionSchemes); }
constexpr FieldRule partitionScheme{isPartitionScheme, "scheme", "a partition scheme: GPT, MBR or APM"};

constexpr ActionKind erase = ActionKind::diskErase;
constexpr ActionKind change = ActionKind::diskChange;

constexpr auto noEfiFlag = layout({{exactly<"-noEFI">}});
constexpr auto forceFlag = layout({{exactly<"force">}});

constexpr auto eraseDiskOperands = layout({
    {eraseDiskFormat},
    paired(volumeNameForFormat, 0),
    {partitionScheme},
    {wholeDiskIdentifier},
});

// The partition count is position 1; exactly that many triplets follow.
constexpr auto partitionDiskOperands = layout({
    {wholeDiskIdentifier},
    {partitionCount},
    {partitionScheme},
});
constexpr std::size_t partitionCountAt = 1;

// One device and exactly one partition.
constexpr auto addPartitionOperands = joined(layout({{deviceOrMountPoint}}), partitionTriplet);

constexpr auto splitPartitionOperands = layout({
    {deviceOrMountPoint},
    {partitionCount},
});
constexpr std::size_t splitCountAt = 1;

constexpr auto mergePartitionsOperands = layout({
    {partitionFormat},
    paired(volumeNameForFormat, 0),
    {sliceIdentifier},
    {sliceIdentifier},
});

// The optional flags come first. For "eraseDisk" and "mergePartitions" the
// flagged row is one argument longer, so a request's length tells the rows
// apart; for "partitionDisk" the flag's own text does, since the plain
// row's first operand can never be "-noEFI".
constexpr auto flaggedEraseDisk = joined(noEfiFlag, eraseDiskOperands);
constexpr auto flaggedPartitionDisk = joined(noEfiFlag, partitionDiskOperands);
constexpr auto flaggedMergePartitions = joined(forceFlag, mergePartitionsOperands);

constexpr auto rows = commands({
    {"eraseDisk", erase, eraseDiskOperands},
    {"eraseDisk", erase, flaggedEraseDisk},
    {"partitionDisk", erase, partitionDiskOperands, countedRuns(partitionTriplet, partitionCountAt)},
    {"partitionDisk", erase, flaggedPartitionDisk, countedRuns(partitionTriplet, noEfiFlag.size() + partitionCountAt)},
    {"addPartition", change, addPartitionOperands},
    {"splitPartition", erase, splitPartitionOperands, countedRuns(partitionTriplet, splitCountAt)},
    {"mergePartitions", erase, mergePartitionsOperands},
    {"mergePartitions", erase, flaggedMergePartitions},
});

}  // namespace

std::span<const Command> diskPartitionCommands() { return rows; }

}  // namespace ulmik::verbs
