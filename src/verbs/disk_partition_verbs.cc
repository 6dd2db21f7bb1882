#include "verbs/disk_partition_verbs.h"

#include <array>
#include <optional>

#include "policy/field_rules.h"
#include "verbs/decimal_integer.h"
#include "verbs/grammar.h"
#include "verbs/operand_rules.h"

namespace ulmik::verbs {
namespace {

using namespace ulmik::policy;  // NOLINT(google-build-using-namespace): the field rules read as a table

bool isEraseDiskFormat(std::string_view argument) {
  return isTrimmedMemberOf(argument, eraseFormats) || isFormatName(argument);
}

bool isPartitionScheme(std::string_view argument) { return isTrimmedMemberOf(argument, partitionSchemes); }

// Index 0 of a triplet is its format; a free-space format must be named "free".
constexpr std::array<Slot, 3> triplet = {{
    {isPartitionFormat},
    paired(isTripletName, 0),
    {isPlainSize},
}};

constexpr std::array<Slot, 4> eraseDiskOperands = {{
    {isEraseDiskFormat},
    paired(isVolumeNameForFormat, 0),
    {isPartitionScheme},
    {isWholeDiskIdentifier},
}};

constexpr std::array<Slot, 3> partitionDiskOperands = {{
    {isWholeDiskIdentifier},
    {isPartitionCount},
    {isPartitionScheme},
}};

constexpr std::array<Slot, 1> addPartitionOperands = {{{isDeviceOrMountPoint}}};

constexpr std::array<Slot, 2> splitPartitionOperands = {{
    {isDeviceOrMountPoint},
    {isPartitionCount},
}};

constexpr std::array<Slot, 4> mergePartitionsOperands = {{
    {isPartitionFormat},
    paired(isVolumeNameForFormat, 0),
    {isSliceIdentifier},
    {isSliceIdentifier},
}};

// The optional flag of "eraseDisk" and "mergePartitions" is told by the
// argument count: one argument more than the plain form means index 1 must
// be the flag. Gives the offset of the operands after the flag slot.
std::optional<std::size_t> flagSlotByCount(Arguments arguments, std::size_t plainCount, std::string_view flag) {
  if (arguments.size() == plainCount) {
    return 0;
  }
  if (arguments.size() == plainCount + 1 && arguments[1] == flag) {
    return 1;
  }
  return std::nullopt;
}

// From `firstTriplet` to the end, exactly as many triplets as the partition
// count at `countIndex` says.
bool hasCountedTriplets(Arguments arguments, std::size_t countIndex, std::size_t firstTriplet) {
  const std::optional<std::int64_t> count = readDecimalInteger(arguments[countIndex]);
  const Arguments triplets = arguments.subspan(firstTriplet);
  // Compared by division: three times a huge count would overflow.
  return count && triplets.size() % 3 == 0 && triplets.size() / 3 == static_cast<std::uint64_t>(*count) &&
         isPartitionTripletList(triplets);
}

}  // namespace

bool isPartitionTripletList(Arguments triplets) {
  if (triplets.size() % 3 != 0) {
    return false;
  }
  for (std::size_t at = 0; at < triplets.size(); at += 3) {
    if (!matchesSlots(triplets, at, triplet)) {
      return false;
    }
  }
  return true;
}

bool isAllowedEraseDisk(Arguments arguments) {
  constexpr std::size_t plainCount = 5;
  if (arguments.size() < plainCount || arguments[0] != "eraseDisk") {
    return false;
  }
  const std::optional<std::size_t> o = flagSlotByCount(arguments, plainCount, "-noEFI");
  return o && matchesSlots(arguments, 1 + *o, eraseDiskOperands);
}

bool isAllowedPartitionDisk(Arguments arguments) {
  if (arguments.size() < 5 || arguments[0] != "partitionDisk") {
    return false;
  }
  // Here the flag slot is told by its text, not by the count.
  const std::size_t o = arguments[1] == "-noEFI" ? 1 : 0;
  return arguments.size() >= 5 + o && matchesSlots(arguments, 1 + o, partitionDiskOperands) &&
         hasCountedTriplets(arguments, 2 + o, 4 + o);
}

bool isAllowedAddPartition(Arguments arguments) {
  return arguments.size() == 5 && arguments[0] == "addPartition" && matchesSlots(arguments, 1, addPartitionOperands) &&
         isPartitionTripletList(arguments.subspan(2));
}

bool isAllowedSplitPartition(Arguments arguments) {
  return arguments.size() >= 4 && arguments[0] == "splitPartition" &&
         matchesSlots(arguments, 1, splitPartitionOperands) && hasCountedTriplets(arguments, 2, 3);
}

bool isAllowedMergePartitions(Arguments arguments) {
  constexpr std::size_t plainCount = 5;
  if (arguments.size() < plainCount || arguments[0] != "mergePartitions") {
    return false;
  }
  const std::optional<std::size_t> o = flagSlotByCount(arguments, plainCount, "force");
  return o && matchesSlots(arguments, 1 + *o, mergePartitionsOperands);
}

}  // namespace ulmik::verbs
