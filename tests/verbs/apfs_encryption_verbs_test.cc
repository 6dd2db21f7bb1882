/*
 * Pins which diskutil requests about APFS passphrases, unlocking, hints and volume roles the
 * command policy allows. Verbs with a fixed layout are checked as whole requests, and the two with
 * free option tails by adding each tail to both verbs and asking policy::isCommandAllowed. A
 * passphrase may be announced only by a stdin flag: the rows that put one among the arguments are
 * refused. The last test checks the rule for a volume user by itself.
 */
#include "verbs/apfs_encryption_verbs.h"

#include <gtest/gtest.h>

#include "verdict_table.h"

namespace ulmik::verbs {
namespace {

using testing::expectVerdicts;
using testing::repeated;
using Words = std::vector<std::string>;

constexpr std::string_view diskutil = "/usr/sbin/diskutil";
// A well-formed UUID, the form a `-user` value may take besides the word `disk`.
const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";

// These verbs have no free option order: the volume, `-user` with its value and the stdin flags
// each have one place. changePassphrase therefore needs the old flag before the new one, and
// swapping them or leaving one out refuses the request. The user is trimmed but keeps its case, so
// ` disk ` passes and `Disk` does not.
TEST(ApfsEncryptAndChangePassphrase, StdinFlagsAtFixedPositions) {
  expectVerdicts(
      diskutil,
      {
          {{"apfs", "encryptVolume", "disk3s2", "-user", "disk", "-stdinpassphrase"}, true},
          {{"apfs", "encryptVolume", "disk3s2", "-user", uuid, "-stdinpassphrase"}, true},
          {{"apfs", "encryptVolume", "disk3s2", "-user", " disk ", "-stdinpassphrase"}, true},
          {{"apfs", "encryptVolume", "disk3s2", "-user", "Disk", "-stdinpassphrase"}, false},
          {{"apfs", "encryptVolume", "disk3s2", "-user", "DISK", "-stdinpassphrase"}, false},
          {{"apfs", "encryptVolume", "disk3", "-user", "disk", "-stdinpassphrase"}, false},
          {{"apfs", "encryptVolume", "disk3s2", "-user", "disk"}, false},
          {{"apfs", "encryptVolume", "disk3s2", "-user", "disk", "-stdinpassphrase", "x"}, false},
          {{"apfs", "encryptVolume", "disk3s2", "-stdinpassphrase", "-user", "disk"}, false},
          {{"apfs", "encryptVolume", "disk3s2", "-user", "disk", "-passphrase"}, false},
          {{"apfs", "changePassphrase", "disk3s2", "-user", "disk", "-oldStdinpassphrase", "-newStdinpassphrase"},
           true},
          {{"apfs", "changePassphrase", "disk3s2", "-user", "disk", "-newStdinpassphrase", "-oldStdinpassphrase"},
           false},
          {{"apfs", "changePassphrase", "disk3s2", "-user", "disk", "-oldStdinpassphrase"}, false},
          {{"apfs", "changePassphrase", "disk3s2", "-user", "disk", "-stdinpassphrase", "-newStdinpassphrase"}, false},
          {{"apfs", "changePassphrase", "disk3s2", "-user", "disk", "-oldpassphrase", "old", "-newStdinpassphrase"},
           false},
      });
}

// Once `-recoverykeychain` has been read, `-user` and `-stdinpassphrase` are no longer accepted,
// though they may come before it. Another `-recoverykeychain` may still follow, and for
// unlockVolume so may `-nomount` and `-mountpoint`. The keychain path must be absolute, must not
// be `/` and must not climb through `..`.
TEST(ApfsUnlockAndDecrypt, OptionTailWithRecoveryKeychainOrder) {
  const Words unlock = {"apfs", "unlockVolume", "disk3s2"};
  const Words decrypt = {"apfs", "decryptVolume", "disk3s2"};
  // The verdicts part where an option belongs to unlocking alone: `-verify`, `-systemreadwrite`,
  // `-nomount` and `-mountpoint` are refused for decryptVolume. The empty tail shows that the
  // volume by itself is a complete request for both verbs.
  const struct {
    Words tail;
    bool unlockAllowed;
    bool decryptAllowed;
  } cases[] = {
      {{}, true, true},
      {{"-user", "disk", "-stdinpassphrase"}, true, true},
      {{"-user", uuid}, true, true},
      {{"-user", "Disk"}, false, false},
      {{"-user"}, false, false},
      {{"-verify"}, true, false},
      {{"-systemreadwrite", "-nomount"}, true, false},
      {{"-mountpoint", "/Volumes/Data"}, true, false},
      {{"-mountpoint", "/"}, false, false},
      {{"-stdinpassphrase", "-recoverykeychain", "/Users/a/keychain"}, true, true},
      {{"-recoverykeychain", "/Users/a/keychain", "-stdinpassphrase"}, false, false},
      {{"-user", "disk", "-recoverykeychain", "/k"}, true, true},
      {{"-recoverykeychain", "/k", "-user", "disk"}, false, false},
      {{"-recoverykeychain", "/k", "-recoverykeychain", "/j"}, true, true},
      {{"-recoverykeychain", "/k", "-nomount", "-mountpoint", "/m"}, true, false},
      {{"-recoverykeychain", "/"}, false, false},
      {{"-recoverykeychain", "relative/k"}, false, false},
      {{"-recoverykeychain"}, false, false},
      {{"-recoverykeychain", "/a/../k"}, false, false},
      {{"-passphrase", "secret"}, false, false},
      {{"-stdinpassphrase", "-stdinpassphrase"}, true, true},
      {{"-Verify"}, false, false},
  };
  for (const auto& c : cases) {
    // Each case works on fresh copies; appending to the base lists would carry one tail into the
    // next case.
    Words u = unlock;
    u.insert(u.end(), c.tail.begin(), c.tail.end());
    Words d = decrypt;
    d.insert(d.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(policy::isCommandAllowed(diskutil, u, "/"), c.unlockAllowed) << testing::describe(c.tail);
    EXPECT_EQ(policy::isCommandAllowed(diskutil, d, "/"), c.decryptAllowed) << testing::describe(c.tail);
  }
  // The tails above are all tried on a slice, so the operand itself is checked here: a whole disk
  // or no volume at all is refused.
  expectVerdicts(diskutil, {{{"apfs", "unlockVolume", "disk3"}, false},
                            {{"apfs", "decryptVolume", "disk3"}, false},
                            {{"apfs", "unlockVolume"}, false}});
}

// A hint request ends either in `-clear` alone or in `-hint` with one text, never both. The text
// must have at least one character, 255 letters pass and 256 do not, and a line break is refused.
TEST(ApfsHintAndRole, ClearOrHintAndRoleSpecs) {
  // For changeVolumeRole, `clear` and the role letters are accepted in either case, as `CLEAR` and
  // `bR` show. The empty role is refused here, although it passes for a volume being created.
  expectVerdicts(diskutil,
                 {
                     {{"apfs", "setPassphraseHint", "disk3s2", "-user", "disk", "-clear"}, true},
                     {{"apfs", "setPassphraseHint", "disk3s2", "-user", "disk", "-clear", "x"}, false},
                     {{"apfs", "setPassphraseHint", "disk3s2", "-user", "disk", "-hint", "my hint"}, true},
                     {{"apfs", "setPassphraseHint", "disk3s2", "-user", "disk", "-hint", repeated("h", 255)}, true},
                     {{"apfs", "setPassphraseHint", "disk3s2", "-user", "disk", "-hint", repeated("h", 256)}, false},
                     {{"apfs", "setPassphraseHint", "disk3s2", "-user", "disk", "-hint", ""}, false},
                     {{"apfs", "setPassphraseHint", "disk3s2", "-user", "disk", "-hint", "a\nb"}, false},
                     {{"apfs", "setPassphraseHint", "disk3s2", "-user", "disk", "-hint"}, false},
                     {{"apfs", "setPassphraseHint", "disk3s2", "-user", "disk", "-Clear"}, false},
                     {{"apfs", "setPassphraseHint", "disk3s2", "-user", "disk", "-clear", "-hint", "x"}, false},
                     {{"apfs", "setPassphraseHint", "disk3", "-user", "disk", "-clear"}, false},
                     {{"apfs", "changeVolumeRole", "disk3s2", "0"}, true},
                     {{"apfs", "changeVolumeRole", "disk3s2", "clear"}, true},
                     {{"apfs", "changeVolumeRole", "disk3s2", "CLEAR"}, true},
                     {{"apfs", "changeVolumeRole", "disk3s2", "V"}, true},
                     {{"apfs", "changeVolumeRole", "disk3s2", "bR"}, true},
                     {{"apfs", "changeVolumeRole", "disk3s2", ""}, false},
                     {{"apfs", "changeVolumeRole", "disk3s2", "A"}, false},
                     {{"apfs", "changeVolumeRole", "disk3s2"}, false},
                     {{"apfs", "changeVolumeRole", "disk3s2", "V", "x"}, false},
                 });
}

// Surrounding whitespace, tabs and line breaks included, is dropped before the comparison; the
// word itself must then be exactly `disk`, so a device name such as `disk1` is no user.
TEST(ApfsRules, VolumeUserSpec) {
  testing::expectRule(
      isVolumeUserSpec,
      {{"disk", true}, {"\tdisk\n", true}, {uuid, true}, {"Disk", false}, {"", false}, {"disk1", false}});
}

}  // namespace
}  // namespace ulmik::verbs
