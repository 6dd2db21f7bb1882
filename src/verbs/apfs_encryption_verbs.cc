#include "verbs/apfs_encryption_verbs.h"

#include "fields/field_rules.h"

namespace ulmik::verbs {
namespace {

using namespace ulmik::fields;  // NOLINT(google-build-using-namespace): the field rules read as a table

constexpr auto encryptVolumeOperands = layout({
    {isSliceIdentifier},
    {exactly<"-user">},
    {isVolumeUserSpec},
    {exactly<"-stdinpassphrase">},
});

constexpr auto changePassphraseOperands = layout({
    {isSliceIdentifier},
    {exactly<"-user">},
    {isVolumeUserSpec},
    {exactly<"-oldStdinpassphrase">},
    {exactly<"-newStdinpassphrase">},
});

constexpr auto clearHintOperands = layout({
    {isSliceIdentifier},
    {exactly<"-user">},
    {isVolumeUserSpec},
    {exactly<"-clear">},
});

constexpr auto setHintOperands = layout({
    {isSliceIdentifier},
    {exactly<"-user">},
    {isVolumeUserSpec},
    {exactly<"-hint">},
    {isPassphraseHint},
});

constexpr auto changeVolumeRoleOperands = layout({
    {isSliceIdentifier},
    {isVolumeRoleSpec},
});

constexpr auto volumeOperand = layout({{isSliceIdentifier}});

// Once "-recoverykeychain" has been given, a later "-user" or
// "-stdinpassphrase" is refused; before it they are accepted.
constexpr auto closedByRecoveryKeychain = std::to_array<std::string_view>({"-user", "-stdinpassphrase"});
constexpr OptionLatch afterRecoveryKeychain{"-recoverykeychain", closedByRecoveryKeychain};

constexpr auto unlockVolumeOptions = options({
    valued("-user", isVolumeUserSpec),
    valued("-recoverykeychain", isMountPointPath),
    flag("-stdinpassphrase"),
    flag("-nomount"),
    flag("-verify"),
    flag("-systemreadwrite"),
    valued("-mountpoint", isMountPointPath),
});

constexpr auto decryptVolumeOptions = options({
    valued("-user", isVolumeUserSpec),
    valued("-recoverykeychain", isMountPointPath),
    flag("-stdinpassphrase"),
});

constexpr auto rows = commands({
    {"encryptVolume", encryptVolumeOperands},
    {"changePassphrase", changePassphraseOperands},
    {"setPassphraseHint", clearHintOperands},
    {"setPassphraseHint", setHintOperands},
    {"changeVolumeRole", changeVolumeRoleOperands},
    {"unlockVolume", volumeOperand, optionTail(unlockVolumeOptions, &afterRecoveryKeychain)},
    {"decryptVolume", volumeOperand, optionTail(decryptVolumeOptions, &afterRecoveryKeychain)},
});

}  // namespace

std::span<const Command> apfsEncryptionCommands() { return rows; }

bool isVolumeUserSpec(std::string_view text) {
  const std::string_view value = trimmed(text);
  return value == "disk" || isUUIDString(value);
}

}  // namespace ulmik::verbs
