#include "verbs/apfs_container_verbs.h"

#include <array>

#include "platform/text/pattern.h"
#include "policy/field_rules.h"
#include "verbs/apfs_encryption_verbs.h"
#include "verbs/disk_partition_verbs.h"
#include "verbs/grammar.h"
#include "verbs/operand_rules.h"

namespace ulmik::verbs {
namespace {

using namespace ulmik::policy;  // NOLINT(google-build-using-namespace): the field rules read as a table

bool isApfsFormat(std::string_view argument) { return isTrimmedMemberOf(argument, apfsFormats); }
bool isZeroSize(std::string_view argument) { return trimmed(argument) == "0"; }

constexpr std::array<Slot, 1> anyDiskOperand = {{{isDiskIdentifier}}};
constexpr std::array<Slot, 1> sliceOperand = {{{isSliceIdentifier}}};

constexpr std::array<Slot, 3> addVolumeOperands = {{
    {isDiskIdentifier},
    {isApfsFormat},
    {isGeneralVolumeName},
}};

constexpr std::array<Slot, 3> eraseVolumeOperands = {{
    {isSliceIdentifier},
    {exactly<"-name">},
    {isGeneralVolumeName},
}};

constexpr std::size_t optionTailStart = 5;

constexpr std::array<OptionWord, 10> addVolumeOptions = {{
    {"-stdinpassphrase"},
    {"-passphraseHint", isPassphraseHint},
    {"-reserve", isPlainSize},
    {"-quota", isPlainSize},
    {"-role", isNewVolumeRole},
    {"-group", isSliceIdentifier},
    {"-groupWith", isSliceIdentifier},
    {"-sibling", isSliceIdentifier},
    {"-nomount"},
    {"-mountpoint", isMountPointPath},
}};

constexpr std::array<OptionWord, 6> eraseVolumeOptions = {{
    {"-stdinpassphrase"},
    {"-passphraseHint", isPassphraseHint},
    {"-role", isNewVolumeRole},
    {"-group", isSliceIdentifier},
    {"-groupWith", isSliceIdentifier},
    {"-sibling", isSliceIdentifier},
}};

// What may follow the container of "deleteContainer": nothing, a name, or
// a format, a name and the size "0".
constexpr std::array<Slot, 1> deleteContainerName = {{{isGeneralVolumeName}}};
constexpr std::array<Slot, 3> deleteContainerPartition = {{
    {isNonFreePartitionFormat},
    {isGeneralVolumeName},
    {isZeroSize},
}};

bool isAllowedApfsCreateContainer(Arguments arguments) {
  return matchesShape(arguments, 1, "createContainer", anyDiskOperand);
}

bool isAllowedApfsDeleteVolume(Arguments arguments) { return matchesShape(arguments, 1, "deleteVolume", sliceOperand); }

bool isAllowedApfsLockVolume(Arguments arguments) { return matchesShape(arguments, 1, "lockVolume", sliceOperand); }

struct SubVerbRule {
  std::string_view subVerb;
  bool (*rule)(Arguments arguments);
};

constexpr std::array<SubVerbRule, 13> apfsSubVerbs = {{
    {"createContainer", isAllowedApfsCreateContainer},
    {"addVolume", isAllowedApfsAddVolume},
    {"eraseVolume", isAllowedApfsEraseVolume},
    {"deleteVolume", isAllowedApfsDeleteVolume},
    {"deleteContainer", isAllowedApfsDeleteContainer},
    {"resizeContainer", isAllowedApfsResizeContainer},
    {"encryptVolume", isAllowedApfsEncryptVolume},
    {"changePassphrase", isAllowedApfsChangePassphrase},
    {"lockVolume", isAllowedApfsLockVolume},
    {"unlockVolume", isAllowedApfsUnlockVolume},
    {"decryptVolume", isAllowedApfsDecryptVolume},
    {"setPassphraseHint", isAllowedApfsSetPassphraseHint},
    {"changeVolumeRole", isAllowedApfsChangeVolumeRole},
}};

const text::Pattern& newVolumeRolePattern() {
  static const text::Pattern pattern("^(0|[BRVITSDEXHCY]+)$");
  return pattern;
}

}  // namespace

bool isGeneralVolumeName(std::string_view text) { return isVolumeNameForFormat(text, "APFS"); }

bool isNewVolumeRole(std::string_view text) {
  const std::string_view value = trimmed(text);
  return value.empty() || newVolumeRolePattern().search(value);
}

bool isNonFreePartitionFormat(std::string_view text) {
  const std::string_view value = trimmed(text);
  return !isFreeSpaceWord(value) && isPartitionFormat(value);
}

bool isAllowedApfsCommand(Arguments arguments) {
  if (arguments.size() < 2 || arguments[0] != "apfs") {
    return false;
  }
  for (const SubVerbRule& entry : apfsSubVerbs) {
    if (arguments[1] == entry.subVerb) {
      return entry.rule(arguments);
    }
  }
  return false;
}

bool isAllowedApfsAddVolume(Arguments arguments) {
  return arguments.size() >= optionTailStart && arguments[1] == "addVolume" &&
         matchesSlots(arguments, 2, addVolumeOperands) && isOptionTail(arguments, optionTailStart, addVolumeOptions);
}

bool isAllowedApfsEraseVolume(Arguments arguments) {
  return arguments.size() >= optionTailStart && arguments[1] == "eraseVolume" &&
         matchesSlots(arguments, 2, eraseVolumeOperands) &&
         isOptionTail(arguments, optionTailStart, eraseVolumeOptions);
}

bool isAllowedApfsDeleteContainer(Arguments arguments) {
  if (arguments.size() < 3 || arguments[1] != "deleteContainer") {
    return false;
  }
  // With "-force" the operand must be a slice; without it any disk will do.
  std::size_t tailStart = 3;
  if (arguments[2] == "-force") {
    if (arguments.size() < 4 || !isSliceIdentifier(arguments[3])) {
      return false;
    }
    tailStart = 4;
  } else if (!isDiskIdentifier(arguments[2])) {
    return false;
  }
  switch (arguments.size() - tailStart) {
    case 0:
      return true;
    case deleteContainerName.size():
      return matchesSlots(arguments, tailStart, deleteContainerName);
    case deleteContainerPartition.size():
      return matchesSlots(arguments, tailStart, deleteContainerPartition);
    default:
      return false;
  }
}

bool isAllowedApfsResizeContainer(Arguments arguments) {
  if (arguments.size() < 4 || arguments[1] != "resizeContainer" || !isDiskIdentifier(arguments[2])) {
    return false;
  }
  if (arguments[3] == "limits") {
    return arguments.size() == 4;
  }
  return isPlainSize(arguments[3]) && isPartitionTripletList(arguments.subspan(4));
}

}  // namespace ulmik::verbs
