// Rules that judge one argument of a diskutil command line, and the fixed
// sets of texts they use. Every rule trims its argument of white space and
// newlines first and judges only the trimmed text; no rule changes it.
// Beside each rule a table uses stands its described form: its name in the
// rules listing and what it expects, as a refusal says it.
#pragma once

#include <array>
#include <string_view>

#include "fields/field_rule.h"

namespace ulmik::fields {

inline constexpr auto eraseFormats = std::to_array<std::string_view>(
    {"APFS", "APFS (Encrypted)", "APFSX", "APFS (Case-sensitive, Encrypted)", "ExFAT", "MS-DOS FAT32", "JHFS+"});
inline constexpr auto partitionSchemes = std::to_array<std::string_view>({"GPT", "MBR", "APM"});
inline constexpr auto apfsFormats = std::to_array<std::string_view>({"APFS", "APFSX"});
// The format words that stand for unallocated space in a partition triplet.
inline constexpr auto freeSpaceWords = std::to_array<std::string_view>({"Free Space", "free"});
// The letters of the volume roles, in capitals.
inline constexpr std::string_view volumeRoleLetters = "BRVITSDEXHCY";

// Membership of the trimmed argument in one of the sets above.
template <std::size_t N>
bool isTrimmedMemberOf(std::string_view argument, const std::array<std::string_view, N>& set);

// The argument without its leading and trailing white space and newlines.
std::string_view trimmed(std::string_view argument);

bool isWholeDiskIdentifier(std::string_view text);
inline constexpr FieldRule wholeDiskIdentifier{isWholeDiskIdentifier, "whole-disk",
                                               "a whole-disk identifier such as disk2"};

bool isSliceIdentifier(std::string_view text);
inline constexpr FieldRule sliceIdentifier{isSliceIdentifier, "slice",
                                           "a slice identifier such as disk3s2 or disk3s2s1"};

bool isDiskIdentifier(std::string_view text);
inline constexpr FieldRule diskIdentifier{isDiskIdentifier, "disk",
                                          "a device identifier such as disk2, disk3s2 or disk3s2s1"};

bool isSizeSpec(std::string_view text, bool allowResizeKeywords);
bool isFormatName(std::string_view text);

bool isPartitionFormat(std::string_view text);
inline constexpr FieldRule partitionFormat{
    isPartitionFormat, "format", "a partition format: a file system such as JHFS+ or APFS, `Free Space` or `free`"};

bool isVolumeNameForFormat(std::string_view name, std::string_view format);
inline constexpr PairedFieldRule volumeNameForFormat{
    isVolumeNameForFormat, "volume-name",
    "a volume name its format allows (MS-DOS FAT32 and ExFAT: 1 to 11 characters, none of \"*/:<>?\\|+,.;=[]; "
    "others: 1 to 127 characters without / or :; no tabs or line breaks)"};

bool isDeviceOrMountPoint(std::string_view text);
inline constexpr FieldRule deviceOrMountPoint{isDeviceOrMountPoint, "device",
                                              "a device identifier such as disk3s2, or an absolute path without `..`"};

bool isPassphraseHint(std::string_view text);
inline constexpr FieldRule passphraseHint{isPassphraseHint, "hint",
                                          "a passphrase hint of 1 to 255 characters on one line"};

bool isMountPointPath(std::string_view text);
inline constexpr FieldRule mountPointPath{isMountPointPath, "path",
                                          "an absolute path other than / without `..` or line breaks"};

bool isUUIDString(std::string_view text);

bool isVolumeRoleSpec(std::string_view text);
inline constexpr FieldRule volumeRoleSpec{isVolumeRoleSpec, "role",
                                          "a volume role: 0, clear, or role letters (BRVITSDEXHCY) in either case"};

// The free-space format words of a partition triplet, compared exactly.
bool isFreeSpaceWord(std::string_view argument);
// A free-space partition's name: "free" in any letter case, untrimmed.
bool isFreeSpaceName(std::string_view argument);

template <std::size_t N>
bool isTrimmedMemberOf(std::string_view argument, const std::array<std::string_view, N>& set) {
  const std::string_view value = trimmed(argument);
  for (const std::string_view member : set) {
    if (value == member) {
      return true;
    }
  }
  return false;
}

}  // namespace ulmik::fields
