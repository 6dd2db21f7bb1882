#include "verbs/apfs_container_verbs.h"

#include <string>

#include "fields/field_rules.h"
#include "platform/text/pattern.h"
#include "verbs/apfs_encryption_verbs.h"
#include "verbs/operand_rules.h"

namespace ulmik::verbs {
namespace {

using namespace ulmik::fields;  // NOLINT(google-build-using-namespace): the field rules read as a table

bool isApfsFormat(std::string_view argument) { return isTrimmedMemberOf(argument, apfsFormats); }
bool isZeroSize(std::string_view argument) { return trimmed(argument) == "0"; }

constexpr auto anyDiskOperand = layout({{isDiskIdentifier}});
constexpr auto sliceOperand = layout({{isSliceIdentifier}});

constexpr auto addVolumeOperands = layout({
    {isDiskIdentifier},
    {isApfsFormat},
    {isGeneralVolumeName},
});

constexpr auto eraseVolumeOperands = layout({
    {isSliceIdentifier},
    {exactly<"-name">},
    {isGeneralVolumeName},
});

constexpr auto addVolumeOptions = options({
    flag("-stdinpassphrase"),
    valued("-passphraseHint", isPassphraseHint),
    valued("-reserve", isPlainSize),
    valued("-quota", isPlainSize),
    valued("-role", isNewVolumeRole),
    valued("-group", isSliceIdentifier),
    valued("-groupWith", isSliceIdentifier),
    valued("-sibling", isSliceIdentifier),
    flag("-nomount"),
    valued("-mountpoint", isMountPointPath),
});

constexpr auto eraseVolumeOptions = options({
    flag("-stdinpassphrase"),
    valued("-passphraseHint", isPassphraseHint),
    valued("-role", isNewVolumeRole),
    valued("-group", isSliceIdentifier),
    valued("-groupWith", isSliceIdentifier),
    valued("-sibling", isSliceIdentifier),
});

// "deleteContainer" takes a container (with "-force" it must be a slice;
// without it any disk will do), then nothing, a name, or a format, a name
// and the size "0".
constexpr auto forcedSlice = layout({{exactly<"-force">}, {isSliceIdentifier}});
constexpr auto deletedName = layout({{isGeneralVolumeName}});
constexpr auto deletedPartition = layout({
    {isNonFreePartitionFormat},
    {isGeneralVolumeName},
    {isZeroSize},
});
constexpr auto forcedWithName = joined(forcedSlice, deletedName);
constexpr auto forcedWithPartition = joined(forcedSlice, deletedPartition);
constexpr auto diskWithName = joined(anyDiskOperand, deletedName);
constexpr auto diskWithPartition = joined(anyDiskOperand, deletedPartition);

// "resizeContainer": "limits" alone, or a size and partitions after it.
constexpr auto resizeToLimits = layout({{isDiskIdentifier}, {exactly<"limits">}});
constexpr auto resizeToSize = layout({{isDiskIdentifier}, {isPlainSize}});

constexpr auto containerRows = commands({
    {"createContainer", anyDiskOperand},
    {"addVolume", addVolumeOperands, optionTail(addVolumeOptions)},
    {"eraseVolume", eraseVolumeOperands, optionTail(eraseVolumeOptions)},
    {"deleteVolume", sliceOperand},
    {"deleteContainer", forcedSlice},
    {"deleteContainer", forcedWithName},
    {"deleteContainer", forcedWithPartition},
    {"deleteContainer", anyDiskOperand},
    {"deleteContainer", diskWithName},
    {"deleteContainer", diskWithPartition},
    {"resizeContainer", resizeToLimits},
    {"resizeContainer", resizeToSize, repeatedRuns(partitionTriplet)},
    {"lockVolume", sliceOperand},
});

constexpr auto apfsTables = std::to_array<CommandTable>({apfsContainerCommands, apfsEncryptionCommands});
constexpr auto apfsRow = commands({{"apfs", {}, subCommand(apfsTables)}});

const text::Pattern& newVolumeRolePattern() {
  static const text::Pattern pattern("^(0|[" + std::string(volumeRoleLetters) + "]+)$");
  return pattern;
}

}  // namespace

std::span<const Command> apfsCommands() { return apfsRow; }
std::span<const Command> apfsContainerCommands() { return containerRows; }

bool isGeneralVolumeName(std::string_view text) { return isVolumeNameForFormat(text, "APFS"); }

bool isNewVolumeRole(std::string_view text) {
  const std::string_view value = trimmed(text);
  return value.empty() || newVolumeRolePattern().search(value);
}

bool isNonFreePartitionFormat(std::string_view text) {
  const std::string_view value = trimmed(text);
  return !isFreeSpaceWord(value) && isPartitionFormat(value);
}

}  // namespace ulmik::verbs
