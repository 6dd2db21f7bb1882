/*
 * Describes the "apfs" requests on containers and volumes as constant tables: a row ties a
 * sub-verb to its action kind, the layout of its operands and, for some, a tail of options or
 * repeated partitions. The "apfs" row itself only leads on to these rows and to the encryption
 * rows kept elsewhere. The functions at the end expose the tables and judge single arguments.
 */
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
constexpr FieldRule apfsFormat{isApfsFormat, "apfs-format", "APFS or APFSX"};
// Compares text, not a number, so "00" or "0b" does not pass as zero.
bool isZeroSize(std::string_view argument) { return trimmed(argument) == "0"; }
constexpr FieldRule zeroSize{isZeroSize, "zero", "the size 0"};

constexpr ActionKind erase = ActionKind::diskErase;
constexpr ActionKind change = ActionKind::diskChange;

constexpr auto anyDiskOperand = layout({{diskIdentifier}});
constexpr auto sliceOperand = layout({{sliceIdentifier}});

constexpr auto addVolumeOperands = layout({
    {diskIdentifier},
    {apfsFormat},
    {generalVolumeName},
});

// Here "-name" is a fixed word in second place, not an option: it has to stand between the slice
// and the new name.
constexpr auto eraseVolumeOperands = layout({
    {sliceIdentifier},
    {exactly<"-name">},
    {generalVolumeName},
});

constexpr auto addVolumeOptions = options({
    flag("-stdinpassphrase"),
    valued("-passphraseHint", passphraseHint),
    valued("-reserve", plainSize),
    valued("-quota", plainSize),
    valued("-role", newVolumeRole),
    valued("-group", sliceIdentifier),
    valued("-groupWith", sliceIdentifier),
    valued("-sibling", sliceIdentifier),
    flag("-nomount"),
    valued("-mountpoint", mountPointPath),
});

// Unlike addVolumeOptions, this list has no "-reserve", "-quota", "-nomount" or "-mountpoint".
constexpr auto eraseVolumeOptions = options({
    flag("-stdinpassphrase"),
    valued("-passphraseHint", passphraseHint),
    valued("-role", newVolumeRole),
    valued("-group", sliceIdentifier),
    valued("-groupWith", sliceIdentifier),
    valued("-sibling", sliceIdentifier),
});

// "deleteContainer" takes a container (with "-force" it must be a slice;
// without it any disk will do), then nothing, a name, or a format, a name
// and the size "0".
constexpr auto forcedSlice = layout({{exactly<"-force">}, {sliceIdentifier}});
constexpr auto deletedName = layout({{generalVolumeName}});
constexpr auto deletedPartition = layout({
    {nonFreePartitionFormat},
    {generalVolumeName},
    {zeroSize},
});
// A layout is a fixed sequence, so each optional ending is spelled out: two ways to name the
// container times three endings (nothing, name, partition) give the six "deleteContainer" rows
// below.
constexpr auto forcedWithName = joined(forcedSlice, deletedName);
constexpr auto forcedWithPartition = joined(forcedSlice, deletedPartition);
constexpr auto diskWithName = joined(anyDiskOperand, deletedName);
constexpr auto diskWithPartition = joined(anyDiskOperand, deletedPartition);

// "resizeContainer": "limits" alone, or a size and partitions after it.
constexpr auto resizeToLimits = layout({{diskIdentifier}, {exactly<"limits">}});
constexpr auto resizeToSize = layout({{diskIdentifier}, {plainSize}});

// The kind in the second column selects the polkit action the request is checked against, so
// giving a row a weaker kind lets it run under a weaker grant.
constexpr auto containerRows = commands({
    {"createContainer", erase, anyDiskOperand},
    {"addVolume", change, addVolumeOperands, optionTail(addVolumeOptions)},
    {"eraseVolume", erase, eraseVolumeOperands, optionTail(eraseVolumeOptions)},
    {"deleteVolume", erase, sliceOperand},
    {"deleteContainer", erase, forcedSlice},
    {"deleteContainer", erase, forcedWithName},
    {"deleteContainer", erase, forcedWithPartition},
    {"deleteContainer", erase, anyDiskOperand},
    {"deleteContainer", erase, diskWithName},
    {"deleteContainer", erase, diskWithPartition},
    {"resizeContainer", change, resizeToLimits},
    {"resizeContainer", change, resizeToSize, repeatedRuns(partitionTriplet)},
    {"lockVolume", ActionKind::diskEncryption, sliceOperand},
});

// Lists the functions rather than their spans: a function's address is a constant even when its
// rows are defined in another source file.
constexpr auto apfsTables = std::to_array<CommandTable>({apfsContainerCommands, apfsEncryptionCommands});
// For example, "apfs deleteVolume" with a slice passes through this row to the one in
// containerRows and so counts as diskErase.
constexpr auto apfsRow = commands({{"apfs", ActionKind::bySubVerb, {}, subCommand(apfsTables)}});

// Built on first use and then shared; the language makes that initialization thread-safe. The
// letters go unescaped into a character class, so a "]" or "-" among them would change its
// meaning. The anchors make search cover the whole value, and neither the order nor the repetition
// of letters is checked.
const text::Pattern& newVolumeRolePattern() {
  static const text::Pattern pattern("^(0|[" + std::string(volumeRoleLetters) + "]+)$");
  return pattern;
}

}  // namespace

std::span<const Command> apfsCommands() { return apfsRow; }
std::span<const Command> apfsContainerCommands() { return containerRows; }

bool isGeneralVolumeName(std::string_view text) { return isVolumeNameForFormat(text, "APFS"); }

// An empty value is accepted before the pattern is tried, because the pattern needs at least one
// character.
bool isNewVolumeRole(std::string_view text) {
  const std::string_view value = trimmed(text);
  return value.empty() || newVolumeRolePattern().search(value);
}

bool isNonFreePartitionFormat(std::string_view text) {
  const std::string_view value = trimmed(text);
  return !isFreeSpaceWord(value) && isPartitionFormat(value);
}

}  // namespace ulmik::verbs
