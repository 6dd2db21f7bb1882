#include "verbs/volume_repair_verbs.h"

#include "fields/decimal_integer.h"
#include "fields/field_rules.h"
#include "verbs/operand_rules.h"

namespace ulmik::verbs {
namespace {

using namespace ulmik::fields;  // NOLINT(google-build-using-namespace): the field rules read as a table

constexpr std::uint64_t userIdLimit = 65535;  // 65535 itself is refused

bool isUserId(std::string_view argument) { return isDecimalBelow(argument, userIdLimit); }
constexpr FieldRule userId{isUserId, "uid", "a user id below 65535"};

// The whole-volume words, compared exactly, take no partitions after them;
// any other size may be followed by triplets.
bool isWholeVolumeSizeWord(std::string_view argument) { return argument == "limits" || argument == "mapsize"; }
constexpr FieldRule wholeVolumeSizeWord{isWholeVolumeSizeWord, "whole-size", "`limits` or `mapsize`"};
bool isPartialResizeSize(std::string_view argument) {
  return isSizeSpec(argument, true) && !isWholeVolumeSizeWord(argument);
}
constexpr FieldRule partialResizeSize{isPartialResizeSize, "new-size",
                                      "a size such as 50g, 1.5T or 50%, 0 or R (not `limits` or `mapsize`)"};

// Format and name are judged as those of one partition triplet.
constexpr auto eraseVolumeOperands = layout({
    {partitionFormat},
    paired(tripletName, 0),
    {sliceIdentifier},
});

constexpr auto wholeVolumeResize = layout({
    {deviceOrMountPoint},
    {wholeVolumeSizeWord},
});

constexpr auto partialResize = layout({
    {deviceOrMountPoint},
    {partialResizeSize},
});

constexpr auto deviceOperand = layout({{deviceOrMountPoint}});
constexpr auto wholeDiskOperand = layout({{wholeDiskIdentifier}});
constexpr auto resetUserPermissionsOperands = layout({
    {exactly<"/">},
    {userId},
});

constexpr auto rows = commands({
    {"eraseVolume", ActionKind::diskErase, eraseVolumeOperands},
    {"resizeVolume", ActionKind::diskChange, wholeVolumeResize},
    {"resizeVolume", ActionKind::diskChange, partialResize, repeatedRuns(partitionTriplet)},
    {"repairVolume", ActionKind::diskRepair, deviceOperand},
    {"verifyDisk", ActionKind::diskRead, wholeDiskOperand},
    {"repairDisk", ActionKind::diskRepair, wholeDiskOperand},
    {"resetUserPermissions", ActionKind::diskRepair, resetUserPermissionsOperands},
});

}  // namespace

std::span<const Command> volumeRepairCommands() { return rows; }

}  // namespace ulmik::verbs
