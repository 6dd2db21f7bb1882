/*
 * Judges single arguments by their text alone; no disk, path or volume is looked up. Most rules
 * cut the surrounding white space with trimmed() and then apply an anchored pattern, a character
 * set, a length bound or a list of words, while the two free-space rules at the end take the text
 * as it stands. Broader rules call narrower ones, as the partition format falls back on the format
 * name. The patterns are function-local statics, built on first use and shared by later calls.
 */
#include "fields/field_rules.h"

#include <algorithm>
#include <string>

#include "platform/text/pattern.h"
#include "platform/text/unicode_text.h"
#include "platform/text/uuid.h"

namespace ulmik::fields {
namespace {

// All forbidden characters are ASCII, and an ASCII byte never occurs inside
// a multi-byte UTF-8 sequence, so a byte search is a code point search.
constexpr std::string_view volumeNameForbiddenCharacters = "\"*/:<>?\\|+,.;=[]\n\r\t";
constexpr std::string_view generalVolumeNameForbiddenCharacters = "/:\n\r\t";
constexpr std::string_view formatNameCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 +-(),.";

constexpr std::size_t formatNameMaximumLength = 64;
constexpr std::size_t fatVolumeNameMaximumLength = 11;
constexpr std::size_t volumeNameMaximumLength = 127;
// The one rule that uses it passes 256 - 1, so a hint of 255 characters is the longest accepted.
constexpr std::size_t passphraseHintLengthLimit = 256;  // exclusive

bool containsAnyOf(std::string_view text, std::string_view characters) {
  return text.find_first_of(characters) != std::string_view::npos;
}

bool containsOnly(std::string_view text, std::string_view characters) {
  return text.find_first_not_of(characters) == std::string_view::npos;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The patterns are used with search(), so the anchors are what makes them judge the whole text;
// without them xdisk2 or disk2s1 would pass here.
const text::Pattern& wholeDiskPattern() {
  static const text::Pattern pattern(R"(^disk\d+$)");
  return pattern;
}

// At least one slice part is required and at most two are taken: disk3s2 and disk3s2s1 pass, disk3
// and disk3s2s1s1 do not.
const text::Pattern& slicePattern() {
  static const text::Pattern pattern(R"(^disk\d+s\d+(s\d+)?$)");
  return pattern;
}

const text::Pattern& diskPattern() {
  static const text::Pattern pattern(R"(^disk\d+(s\d+)?(s\d+)?$)");
  return pattern;
}

// One unit character must follow the number, and a point needs digits on both sides: 10g, 1.5T and
// 50% pass, 10 and .5g do not.
const text::Pattern& sizePattern() {
  static const text::Pattern pattern(R"(^\d+(\.\d+)?[bBsSkKmMgGtTpP%]$)");
  return pattern;
}

const text::Pattern& volumeRolePattern() {
  // One class of the role letters in capitals followed by the same letters
  // lowercased.
  static const text::Pattern pattern([] {
    std::string lower(volumeRoleLetters);
    for (char& c : lower) {
      // Holds for ASCII capitals only, so volumeRoleLetters must contain nothing else: 'B' - 'A' +
      // 'a' gives 'b'.
      c = static_cast<char>(c - 'A' + 'a');
    }
    return "^[" + std::string(volumeRoleLetters) + lower + "]+$";
  }());
  return pattern;
}

}  // namespace

namespace {

// A printable ASCII byte is a whole code point and never white space, so a
// text that begins and ends with one has nothing to trim.
bool isPrintableAscii(char c) { return c > ' ' && c < 0x7F; }

}  // namespace

std::string_view trimmed(std::string_view argument) {
  // Only the two ends matter; white space inside, as in "Free Space", is kept on either path.
  if (!argument.empty() && isPrintableAscii(argument.front()) && isPrintableAscii(argument.back())) {
    return argument;
  }
  return text::trimWhiteSpace(argument);
}

bool isWholeDiskIdentifier(std::string_view text) { return wholeDiskPattern().search(trimmed(text)); }

bool isSliceIdentifier(std::string_view text) { return slicePattern().search(trimmed(text)); }

bool isDiskIdentifier(std::string_view text) { return diskPattern().search(trimmed(text)); }

bool isSizeSpec(std::string_view text, bool allowResizeKeywords) {
  const std::string_view value = trimmed(text);
  if (allowResizeKeywords && (value == "limits" || value == "mapsize")) {
    return true;
  }
  // These two stand without a unit, so the pattern below would refuse them.
  if (value == "0" || value == "R") {
    return true;
  }
  return sizePattern().search(value);
}

bool isFormatName(std::string_view text) {
  const std::string_view value = trimmed(text);
  // The empty text needs its own refusal: containsOnly() finds no foreign character in it and
  // would answer true.
  if (value.empty() || !text::hasAtMostCharacters(value, formatNameMaximumLength)) {
    return false;
  }
  return containsOnly(value, formatNameCharacters);
}

bool isPartitionFormat(std::string_view text) {
  const std::string_view value = trimmed(text);
  if (isTrimmedMemberOf(value, freeSpaceWords) || isTrimmedMemberOf(value, eraseFormats)) {
    return true;
  }
  // A format outside both lists still passes if it has the shape of a format name, JHFSX for
  // example.
  return isFormatName(value);
}

bool isVolumeNameForFormat(std::string_view name, std::string_view format) {
  const std::string_view formatValue = trimmed(format);
  const bool fatFamily = formatValue == "MS-DOS FAT32" || formatValue == "ExFAT";
  // Length and forbidden characters must come from the same family: a name of 12 characters fails
  // with ExFAT but passes with APFS, and so does a.b, since the point is forbidden only for the
  // FAT family.
  const std::size_t maximumLength = fatFamily ? fatVolumeNameMaximumLength : volumeNameMaximumLength;
  const std::string_view forbidden = fatFamily ? volumeNameForbiddenCharacters : generalVolumeNameForbiddenCharacters;
  const std::string_view value = trimmed(name);
  if (value.empty() || !text::hasAtMostCharacters(value, maximumLength)) {
    return false;
  }
  return !containsAnyOf(value, forbidden);
}

bool isDeviceOrMountPoint(std::string_view text) {
  const std::string_view value = trimmed(text);
  if (isDiskIdentifier(value)) {
    return true;
  }
  if (value != "/" && !text::beginsWithCharacters(value, "/")) {
    return false;
  }
  // Two points are refused anywhere, not just as a path component, so /Volumes/a..b fails too.
  return !contains(value, "..");
}

bool isPassphraseHint(std::string_view text) {
  const std::string_view value = trimmed(text);
  if (value.empty() || !text::hasAtMostCharacters(value, passphraseHintLengthLimit - 1)) {
    return false;
  }
  return !containsAnyOf(value, "\n\r");
}

bool isMountPointPath(std::string_view text) {
  const std::string_view value = trimmed(text);
  // Stricter than isDeviceOrMountPoint(): the root itself is refused here, as are device
  // identifiers, which do not begin with a slash.
  if (value.empty() || value == "/" || !text::beginsWithCharacters(value, "/")) {
    return false;
  }
  return !contains(value, "..") && !containsAnyOf(value, "\n\r");
}

bool isUUIDString(std::string_view text) { return text::parseUuid(trimmed(text)).has_value(); }

bool isVolumeRoleSpec(std::string_view text) {
  const std::string_view value = trimmed(text);
  // "clear" has letters that are no role letters (l and a), so the pattern alone would refuse it.
  if (value == "0" || text::equalsIgnoringCase(value, "clear")) {
    return true;
  }
  // Order and repetition of the letters are not judged: B, bR and BB all pass.
  return volumeRolePattern().search(value);
}

bool isFreeSpaceWord(std::string_view argument) {
  // Exact in case and spacing: "free" and "Free Space" match, "Free" and " free" do not.
  return std::find(freeSpaceWords.begin(), freeSpaceWords.end(), argument) != freeSpaceWords.end();
}

bool isFreeSpaceName(std::string_view argument) { return text::lowercasedEquals(argument, "free"); }

}  // namespace ulmik::fields
