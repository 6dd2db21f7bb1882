// Rules that judge one argument of a diskutil command line, and the fixed
// sets of texts they use. Every rule trims its argument of white space and
// newlines first and judges only the trimmed text; no rule changes it.
#pragma once

#include <array>
#include <string_view>

namespace ulmik::policy {

inline constexpr std::array<std::string_view, 7> eraseFormats = {
    "APFS", "APFS (Encrypted)", "APFSX", "APFS (Case-sensitive, Encrypted)", "ExFAT", "MS-DOS FAT32", "JHFS+"};
inline constexpr std::array<std::string_view, 3> partitionSchemes = {"GPT", "MBR", "APM"};
inline constexpr std::array<std::string_view, 2> apfsFormats = {"APFS", "APFSX"};

// Membership of the trimmed argument in one of the sets above.
template <std::size_t N>
bool isTrimmedMemberOf(std::string_view argument, const std::array<std::string_view, N>& set);

// The argument without its leading and trailing white space and newlines.
std::string_view trimmed(std::string_view argument);

bool isWholeDiskIdentifier(std::string_view text);
bool isSliceIdentifier(std::string_view text);
bool isDiskIdentifier(std::string_view text);
bool isSizeSpec(std::string_view text, bool allowResizeKeywords);
bool isFormatName(std::string_view text);
bool isPartitionFormat(std::string_view text);
bool isVolumeNameForFormat(std::string_view name, std::string_view format);
bool isDeviceOrMountPoint(std::string_view text);
bool isPassphraseHint(std::string_view text);
bool isMountPointPath(std::string_view text);
bool isUUIDString(std::string_view text);
bool isVolumeRoleSpec(std::string_view text);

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

}  // namespace ulmik::policy
