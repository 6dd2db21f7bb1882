#include "verbs/apfs_encryption_verbs.h"

#include <array>

#include "policy/field_rules.h"
#include "verbs/grammar.h"

namespace ulmik::verbs {
namespace {

using namespace ulmik::policy;  // NOLINT(google-build-using-namespace): the field rules read as a table

constexpr std::array<Slot, 4> encryptVolumeOperands = {{
    {isSliceIdentifier},
    {exactly<"-user">},
    {isVolumeUserSpec},
    {exactly<"-stdinpassphrase">},
}};

constexpr std::array<Slot, 5> changePassphraseOperands = {{
    {isSliceIdentifier},
    {exactly<"-user">},
    {isVolumeUserSpec},
    {exactly<"-oldStdinpassphrase">},
    {exactly<"-newStdinpassphrase">},
}};

constexpr std::array<Slot, 4> clearHintOperands = {{
    {isSliceIdentifier},
    {exactly<"-user">},
    {isVolumeUserSpec},
    {exactly<"-clear">},
}};

constexpr std::array<Slot, 5> setHintOperands = {{
    {isSliceIdentifier},
    {exactly<"-user">},
    {isVolumeUserSpec},
    {exactly<"-hint">},
    {isPassphraseHint},
}};

constexpr std::array<Slot, 2> changeVolumeRoleOperands = {{
    {isSliceIdentifier},
    {isVolumeRoleSpec},
}};

// Once "-recoverykeychain" has been given, a later "-user" or
// "-stdinpassphrase" is refused; before it they are accepted.
constexpr OptionWord userOption{"-user", isVolumeUserSpec, false, true};
constexpr OptionWord recoveryKeychainOption{"-recoverykeychain", isMountPointPath, true, false};
constexpr OptionWord stdinPassphraseOption{"-stdinpassphrase", nullptr, false, true};

constexpr std::array<OptionWord, 7> unlockVolumeOptions = {{
    userOption,
    recoveryKeychainOption,
    stdinPassphraseOption,
    {"-nomount"},
    {"-verify"},
    {"-systemreadwrite"},
    {"-mountpoint", isMountPointPath},
}};

constexpr std::array<OptionWord, 3> decryptVolumeOptions = {{
    userOption,
    recoveryKeychainOption,
    stdinPassphraseOption,
}};

constexpr std::size_t volumeIndex = 2;
constexpr std::size_t optionTailStart = 3;

bool isVolumeWithOptions(Arguments arguments, std::string_view subVerb, std::span<const OptionWord> options) {
  return arguments.size() >= optionTailStart && arguments[1] == subVerb && isSliceIdentifier(arguments[volumeIndex]) &&
         isOptionTail(arguments, optionTailStart, options);
}

}  // namespace

bool isVolumeUserSpec(std::string_view text) {
  const std::string_view value = trimmed(text);
  return value == "disk" || isUUIDString(value);
}

bool isAllowedApfsEncryptVolume(Arguments arguments) {
  return matchesShape(arguments, 1, "encryptVolume", encryptVolumeOperands);
}

bool isAllowedApfsChangePassphrase(Arguments arguments) {
  return matchesShape(arguments, 1, "changePassphrase", changePassphraseOperands);
}

bool isAllowedApfsSetPassphraseHint(Arguments arguments) {
  return matchesShape(arguments, 1, "setPassphraseHint", clearHintOperands) ||
         matchesShape(arguments, 1, "setPassphraseHint", setHintOperands);
}

bool isAllowedApfsChangeVolumeRole(Arguments arguments) {
  return matchesShape(arguments, 1, "changeVolumeRole", changeVolumeRoleOperands);
}

bool isAllowedApfsUnlockVolume(Arguments arguments) {
  return isVolumeWithOptions(arguments, "unlockVolume", unlockVolumeOptions);
}

bool isAllowedApfsDecryptVolume(Arguments arguments) {
  return isVolumeWithOptions(arguments, "decryptVolume", decryptVolumeOptions);
}

}  // namespace ulmik::verbs
