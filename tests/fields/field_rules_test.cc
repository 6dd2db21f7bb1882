/*
 * Pins, as tables of inputs and expected verdicts, the rules that decide whether a single text may
 * serve as a disk identifier, size, format, volume name, path, hint, UUID or role list. Most
 * tables go through expectRule, which takes a predicate and its rows; a rule with a second
 * argument is wrapped in a lambda or gets its own loop. The tests share no state, so their order
 * does not matter. Many rows are near misses of an accepted text, so a shifted boundary shows up
 * as a particular failing row.
 */
#include "fields/field_rules.h"

#include <gtest/gtest.h>

#include "verdict_table.h"

namespace ulmik::fields {
namespace {

using testing::expectRule;
using testing::repeated;

TEST(DiskIdentifiers, MatchWholeTrimmedTextWithAnyDecimalDigits) {
  // Whitespace at the ends is trimmed first, U+00A0 included, but U+200B does not count as
  // whitespace and makes the text fail. Digits reach beyond ASCII: U+0661 is accepted, so a
  // rewrite with a plain 0 to 9 test would change verdicts.
  expectRule(isWholeDiskIdentifier, {{"disk0", true},
                                     {"disk12", true},
                                     {" disk2\n", true},
                                     {"\u00A0disk2", true},
                                     {"disk\u0661", true},  // ARABIC-INDIC DIGIT ONE
                                     {"disk", false},
                                     {"Disk0", false},
                                     {"disk0s1", false},
                                     {"/dev/disk0", false},
                                     {"disk0 1", false},
                                     {"disk0\u200B", false},
                                     {"", false}});
  // One or two slice parts are required: `disk0` has none, `disk3s2s1` has two, `disk0s1s2s3` has
  // three and fails. Each part needs a lower-case `s` and a digit after it.
  expectRule(isSliceIdentifier, {{"disk0s1", true},
                                 {"disk3s2s1", true},
                                 {"\tdisk3s2 ", true},
                                 {"disk0", false},
                                 {"disk0s", false},
                                 {"disk0s1s2s3", false},
                                 {"disk0S1", false}});
  // Accepts what either rule above accepts. `disks1` fails because no digit stands between `disk`
  // and `s`.
  expectRule(isDiskIdentifier, {{"disk0", true},
                                {"disk0s1", true},
                                {"disk0s1s2", true},
                                {"disk0s1s2s3", false},
                                {"disks1", false},
                                {"", false}});
}

TEST(SizeSpec, NumbersNeedAUnitAndKeywordsNeedTheFlag) {
  // Both lambdas fix the keyword flag, because expectRule calls its predicate with the text alone.
  const auto plain = [](const std::string& t) { return isSizeSpec(t, false); };
  const auto resize = [](const std::string& t) { return isSizeSpec(t, true); };
  // A number needs exactly one unit, in either case, so `100` and `10GB` fail while `10g` passes;
  // a bare `0` is the exception. A fraction needs digits on both sides of the point: `1.5T`
  // passes, `1.G` and `.5G` do not. The keyword `R` is case-sensitive, unlike the units.
  expectRule(plain, {{"0", true},    {"R", true},       {"100G", true},     {"1.5T", true},     {"512M", true},
                     {"50%", true},  {"2048b", true},   {" 10g ", true},    {"1\u0661G", true}, {"100", false},
                     {"r", false},   {"1.G", false},    {".5G", false},     {"10GB", false},    {"10 G", false},
                     {"-5G", false}, {"limits", false}, {"mapsize", false}, {"", false},        {"  ", false},
                     {"1x", false}});
  // The flag admits `limits` and `mapsize`, trimmed but in exact case. It does not loosen the
  // number rule: `10` still lacks a unit.
  expectRule(resize, {{"limits", true},
                      {"mapsize", true},
                      {" limits ", true},
                      {"LIMITS", false},
                      {"0", true},
                      {"10g", true},
                      {"10", false}});
}

TEST(FormatNames, AcceptTheirCharacterSetUpTo64Characters) {
  // The limit applies after trimming: 64 letters with a space at each end make 66 characters and
  // still pass. A lone newline trims to nothing and fails like the empty text.
  expectRule(isFormatName, {{"Journaled HFS+", true},
                            {"APFS (Case-sensitive)", true},
                            {repeated("a", 64), true},
                            {repeated("a", 65), false},
                            {std::string(" ").append(repeated("a", 64)).append(" "), true},
                            {"UFS_1", false},
                            {"FAT/32", false},
                            {"caf\u00E9", false},
                            {"", false},
                            {"\n", false}});
  // The free-space words pass here beside the file system formats, but the underscore stays
  // refused, so `Free_Space` is no way to write `Free Space`.
  expectRule(isPartitionFormat, {{"Free Space", true},
                                 {"free", true},
                                 {"JHFS+", true},
                                 {"APFS (Case-sensitive, Encrypted)", true},
                                 {"FREE", true},
                                 {"Free_Space", false},
                                 {"", false}});
}

TEST(VolumeNames, FollowTheFatOrTheGeneralBranchByFormat) {
  // The trimmed format picks the branch. `MS-DOS FAT32` and `ExFAT` in exactly that spelling allow
  // at most 11 characters and refuse a dot, plus, colon or equals sign. Other formats, `exfat` and
  // `MS-DOS FAT16` among them, take the general branch with up to 127 characters, where the 12
  // characters of `My Disk.2024` pass.
  const struct {
    // Length counts characters as a reader sees them: `e` with U+0301 repeated 11 times is 22 code
    // points but 11 characters, so it fits the FAT limit. Whitespace at the ends is trimmed, which
    // is why `NAME` with a trailing tab passes and a tab inside the name fails.
    std::string name;
    std::string format;
    bool expected;
  } cases[] = {
      {"UNTITLED", "MS-DOS FAT32", true},
      {repeated("A", 11), "MS-DOS FAT32", true},
      {repeated("A", 12), "MS-DOS FAT32", false},
      {repeated("A", 12), "ExFAT", false},
      {repeated("e\u0301", 11), "ExFAT", true},  // combining marks count with their base
      {"MY.DISK", "MS-DOS FAT32", false},
      {"A+B", "MS-DOS FAT32", false},
      {"C:D", "MS-DOS FAT32", false},
      {"A=B", " ExFAT ", false},  // the format is trimmed
      {"NAME\t", "MS-DOS FAT32", true},
      {"A\tB", "MS-DOS FAT32", false},
      {"My Disk.2024", "APFS", true},
      {"My Disk.2024", "exfat", true},  // case-sensitive: general branch
      {"My Disk.2024", "MS-DOS FAT16", true},
      {repeated("n", 127), "APFS", true},
      {repeated("n", 128), "APFS", false},
      {"a/b", "APFS", false},
      {"a:b", "APFS", false},
      {"a\rb", "APFS", false},
      {"name\t", "APFS", true},
      {"", "APFS", false},
      {" \u00A0 ", "APFS", false},
  };
  for (const auto& c : cases) {
    // The brackets make leading and trailing whitespace visible in a failure message.
    EXPECT_EQ(isVolumeNameForFormat(c.name, c.format), c.expected) << "[" << c.name << "] for [" << c.format << "]";
  }
}

TEST(Paths, DeviceOrMountPointAndMountPointPath) {
  // Takes a slice identifier or an absolute path. Two dots in a row are refused wherever they
  // stand, even inside a name as in `a..b`. U+0301 after the slash combines with it, so that text
  // no longer begins with a plain `/`.
  expectRule(isDeviceOrMountPoint, {{"disk3s1", true},
                                    {"/", true},
                                    {"/Volumes/Data", true},
                                    {" /Volumes/Data\n", true},
                                    {"/Volumes/Da\nta", true},  // no line break test here
                                    {"Volumes/Data", false},
                                    {"/Volumes/../etc", false},
                                    {"/Volumes/a..b", false},
                                    {"/\u0301Volumes", false},
                                    {"", false}});
  // Stricter than the rule above: the root is refused, also when spaces surround it, and so is a
  // line break inside the path. Line breaks at the ends would be trimmed away before that test.
  expectRule(isMountPointPath, {{"/Volumes/Backup", true},
                                {" /Volumes/Backup ", true},
                                {"/", false},
                                {" / ", false},
                                {"Volumes/Backup", false},
                                {"/Volumes/x..y", false},
                                {"/Volumes/a\rb", false},
                                {"/Volumes/a\nb", false},
                                {"/\u0301x", false},
                                {"", false}});
}

TEST(PassphraseHint, OneTo255CharactersOnOneLine) {
  // The limit counts visible characters, not bytes: 255 times `e` with U+0301 is 765 bytes and
  // still passes. A trailing newline is trimmed before the one-line test, while a newline alone
  // leaves an empty hint and fails.
  expectRule(isPassphraseHint, {{"hint", true},
                                {repeated("h", 255), true},
                                {repeated("h", 256), false},
                                {repeated("\u00E9", 255), true},
                                {repeated("e\u0301", 255), true},
                                {"first line\nsecond", false},
                                {"first\rsecond", false},
                                {"only trailing\n", true},
                                {"", false},
                                {"\n", false}});
}

TEST(UuidAndRoles, UuidStandardFormAndRoleLetters) {
  // Hyphens are required and braces refused, but letter case is free. The version digits are not
  // checked, so the UUID of zeros passes.
  expectRule(isUUIDString, {{"00000000-0000-0000-0000-000000000000", true},
                            {"123e4567-e89b-12d3-a456-426614174000", true},
                            {" 123E4567-E89B-12D3-A456-426614174000\n", true},
                            {"123e4567e89b12d3a456426614174000", false},
                            {"{123e4567-e89b-12d3-a456-426614174000}", false},
                            {"", false}});
  // Three separate forms: `0`, the word `clear` in any case, or role letters in either case. They
  // do not mix, so `0S` fails. `A` is no role letter, so `clear` can pass only as a whole word.
  expectRule(isVolumeRoleSpec, {{"0", true},
                                {"clear", true},
                                {"CLEAR", true},
                                {"Clear", true},
                                {"S", true},
                                {"sdy", true},
                                {"BRVITSDEXHCY", true},
                                {"brvitsdexhcy", true},
                                {" V ", true},
                                {"A", false},
                                {"0S", false},
                                {"none", false},
                                {"", false},
                                {" ", false}});
}

TEST(Sets, MembershipIsOnTheTrimmedTextAndCaseSensitive) {
  EXPECT_TRUE(isTrimmedMemberOf(" GPT ", partitionSchemes));
  EXPECT_FALSE(isTrimmedMemberOf("gpt", partitionSchemes));
  // The same format belongs to one set and not to the other, so exchanging the sets in a grammar
  // row would change its verdicts.
  EXPECT_TRUE(isTrimmedMemberOf("APFS (Encrypted)", eraseFormats));
  EXPECT_FALSE(isTrimmedMemberOf("APFS (Encrypted)", apfsFormats));
  // Neither free-space test trims, unlike isTrimmedMemberOf, so a leading space fails both.
  // isFreeSpaceName ignores case, while isFreeSpaceWord refuses `Free space` for its small `s`.
  EXPECT_TRUE(isFreeSpaceName("FrEe"));
  EXPECT_FALSE(isFreeSpaceName(" free"));
  EXPECT_FALSE(isFreeSpaceWord(" free"));
  EXPECT_FALSE(isFreeSpaceWord("Free space"));
}

}  // namespace
}  // namespace ulmik::fields
