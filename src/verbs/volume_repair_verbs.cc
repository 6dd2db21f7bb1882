#include "verbs/volume_repair_verbs.h"

#include <array>

#include "policy/field_rules.h"
#include "verbs/decimal_integer.h"
#include "verbs/disk_partition_verbs.h"
#include "verbs/grammar.h"
#include "verbs/operand_rules.h"

namespace ulmik::verbs {
namespace {

using namespace ulmik::policy;  // NOLINT(google-build-using-namespace): the field rules read as a table

constexpr std::uint64_t userIdLimit = 65535;  // 65535 itself is refused

bool isResizeSize(std::string_view argument) { return isSizeSpec(argument, true); }
bool isUserId(std::string_view argument) { return isDecimalBelow(argument, userIdLimit); }
bool isWholeVolumeSizeWord(std::string_view argument) { return argument == "limits" || argument == "mapsize"; }

// Format and name are judged as those of one partition triplet.
constexpr std::array<Slot, 3> eraseVolumeOperands = {{
    {isPartitionFormat},
    paired(isTripletName, 0),
    {isSliceIdentifier},
}};

constexpr std::array<Slot, 2> resizeVolumeOperands = {{
    {isDeviceOrMountPoint},
    {isResizeSize},
}};

constexpr std::array<Slot, 1> deviceOperand = {{{isDeviceOrMountPoint}}};
constexpr std::array<Slot, 1> wholeDiskOperand = {{{isWholeDiskIdentifier}}};
constexpr std::array<Slot, 2> resetUserPermissionsOperands = {{
    {exactly<"/">},
    {isUserId},
}};

}  // namespace

bool isAllowedEraseVolume(Arguments arguments) {
  return matchesShape(arguments, 0, "eraseVolume", eraseVolumeOperands);
}

bool isAllowedResizeVolume(Arguments arguments) {
  if (arguments.size() < 3 || arguments[0] != "resizeVolume" || !matchesSlots(arguments, 1, resizeVolumeOperands)) {
    return false;
  }
  // The whole-volume words take no partitions after them.
  if (isWholeVolumeSizeWord(arguments[2])) {
    return arguments.size() == 3;
  }
  return isPartitionTripletList(arguments.subspan(3));
}

bool isAllowedRepairVolume(Arguments arguments) { return matchesShape(arguments, 0, "repairVolume", deviceOperand); }

bool isAllowedVerifyDisk(Arguments arguments) { return matchesShape(arguments, 0, "verifyDisk", wholeDiskOperand); }

bool isAllowedRepairDisk(Arguments arguments) { return matchesShape(arguments, 0, "repairDisk", wholeDiskOperand); }

bool isAllowedResetUserPermissions(Arguments arguments) {
  return matchesShape(arguments, 0, "resetUserPermissions", resetUserPermissionsOperands);
}

}  // namespace ulmik::verbs
