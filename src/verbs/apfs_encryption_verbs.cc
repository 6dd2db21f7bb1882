/*
 * Declares, as compile-time tables, which argument sequences are accepted for encrypting,
 * unlocking and decrypting volumes and for changing their passphrases, hints and roles. Each row
 * ties a verb to an action kind, a fixed operand layout and, for unlocking and decrypting, an
 * option tail. The grammar's matchers walk these rows; nothing here runs a command.
 */
#include "verbs/apfs_encryption_verbs.h"

#include "fields/field_rules.h"

namespace ulmik::verbs {
namespace {

using namespace ulmik::fields;  // NOLINT(google-build-using-namespace): the field rules read as a table

constexpr ActionKind encryption = ActionKind::diskEncryption;

constexpr auto encryptVolumeOperands = layout({
    {sliceIdentifier},
    {exactly<"-user">},
    {volumeUserSpec},
    {exactly<"-stdinpassphrase">},
});

// Order is part of the rule: the old-passphrase flag must precede the new one, and both are
// required.
constexpr auto changePassphraseOperands = layout({
    {sliceIdentifier},
    {exactly<"-user">},
    {volumeUserSpec},
    {exactly<"-oldStdinpassphrase">},
    {exactly<"-newStdinpassphrase">},
});

constexpr auto clearHintOperands = layout({
    {sliceIdentifier},
    {exactly<"-user">},
    {volumeUserSpec},
    {exactly<"-clear">},
});

constexpr auto setHintOperands = layout({
    {sliceIdentifier},
    {exactly<"-user">},
    {volumeUserSpec},
    {exactly<"-hint">},
    {passphraseHint},
});

constexpr auto changeVolumeRoleOperands = layout({
    {sliceIdentifier},
    {volumeRoleSpec},
});

constexpr auto volumeOperand = layout({{sliceIdentifier}});

// Once "-recoverykeychain" has been given, a later "-user" or
// "-stdinpassphrase" is refused; before it they are accepted.
constexpr auto closedByRecoveryKeychain = std::to_array<std::string_view>({"-user", "-stdinpassphrase"});
// Order decides: `-user disk -recoverykeychain <path>` can pass, while the same words with
// `-recoverykeychain` first are refused at `-user`.
constexpr OptionLatch afterRecoveryKeychain{"-recoverykeychain", closedByRecoveryKeychain};

constexpr auto unlockVolumeOptions = options({
    valued("-user", volumeUserSpec),
    valued("-recoverykeychain", mountPointPath),
    flag("-stdinpassphrase"),
    flag("-nomount"),
    flag("-verify"),
    flag("-systemreadwrite"),
    valued("-mountpoint", mountPointPath),
});

constexpr auto decryptVolumeOptions = options({
    valued("-user", volumeUserSpec),
    valued("-recoverykeychain", mountPointPath),
    flag("-stdinpassphrase"),
});

// The two setPassphraseHint rows are alternatives, told apart by length: four operands clear, five
// set. An option tail may be empty, so `unlockVolume` with just a volume matches.
constexpr auto rows = commands({
    {"encryptVolume", encryption, encryptVolumeOperands},
    {"changePassphrase", encryption, changePassphraseOperands},
    {"setPassphraseHint", encryption, clearHintOperands},
    {"setPassphraseHint", encryption, setHintOperands},
    {"changeVolumeRole", ActionKind::diskChange, changeVolumeRoleOperands},
    {"unlockVolume", encryption, volumeOperand, optionTail(unlockVolumeOptions, &afterRecoveryKeychain)},
    {"decryptVolume", encryption, volumeOperand, optionTail(decryptVolumeOptions, &afterRecoveryKeychain)},
});

}  // namespace

// The span stays valid because the table has static storage.
std::span<const Command> apfsEncryptionCommands() { return rows; }

bool isVolumeUserSpec(std::string_view text) {
  const std::string_view value = trimmed(text);
  return value == "disk" || isUUIDString(value);
}

}  // namespace ulmik::verbs
