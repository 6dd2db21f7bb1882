#include "verbs/volume_repair_verbs.h"

#include "fields/decimal_integer.h"
#include "fields/field_rules.h"
#include "verbs/operand_rules.h"

namespace ulmik::verbs {
namespace {

using namespace ulmik::fields;  // NOLINT(google-build-using-namespace): the field rules read as a table

constexpr std::uint64_t userIdLimit = 65535;  // 65535 itself is refused

bool isUserId(std::string_view argument) { return isDecimalBelow(argument, userIdLimit); }

// The whole-volume words, compared exactly, take no partitions after them;
// any other size may be followed by triplets.
bool isWholeVolumeSizeWord(std::string_view argument) { return argument == "limits" || argument == "mapsize"; }
bool isPartialResizeSize(std::string_view argument) {
  return isSizeSpec(argument, true) && !isWholeVolumeSizeWord(argument);
}

// Format and name are judged as those of one partition triplet.
constexpr auto eraseVolumeOperands = layout({
    {isPartitionFormat},
    paired(isTripletName, 0),
    {isSliceIdentifier},
});

constexpr auto wholeVolumeResize = layout({
    {isDeviceOrMountPoint},
    {isWholeVolumeSizeWord},
});

constexpr auto partialResize = layout({
    {isDeviceOrMountPoint},
    {isPartialResizeSize},
});

constexpr auto deviceOperand = layout({{isDeviceOrMountPoint}});
constexpr auto wholeDiskOperand = layout({{isWholeDiskIdentifier}});
constexpr auto resetUserPermissionsOperands = layout({
    {exactly<"/">},
    {isUserId},
});

constexpr auto rows = commands({
    {"eraseVolume", eraseVolumeOperands},
    {"resizeVolume", wholeVolumeResize},
    {"resizeVolume", partialResize, repeatedRuns(partitionTriplet)},
    {"repairVolume", deviceOperand},
    {"verifyDisk", wholeDiskOperand},
    {"repairDisk", wholeDiskOperand},
    {"resetUserPermissions", resetUserPermissionsOperands},
});

}  // namespace

std::span<const Command> volumeRepairCommands() { return rows; }

}  // namespace ulmik::verbs
