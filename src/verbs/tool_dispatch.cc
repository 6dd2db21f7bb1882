#include "verbs/tool_dispatch.h"

#include <array>

#include "policy/command_policy.h"
#include "verbs/apfs_container_verbs.h"
#include "verbs/decimal_integer.h"
#include "verbs/disk_partition_verbs.h"
#include "verbs/grammar.h"
#include "verbs/volume_repair_verbs.h"

namespace ulmik::verbs {
namespace {

constexpr std::uint64_t processorCount = 1024;

bool isProcessorNumber(std::string_view argument) { return isDecimalBelow(argument, processorCount); }

struct CommandShape {
  std::string_view verb;
  std::span<const Slot> operands;
};

constexpr std::array<Slot, 1> processorOperand = {{{isProcessorNumber}}};

constexpr std::array<CommandShape, 3> cpuctlCommands = {{
    {"list", {}},
    {"offline", processorOperand},
    {"online", processorOperand},
}};

bool isAllowedCpuctlCommand(Arguments arguments) {
  if (arguments.empty()) {
    return false;
  }
  for (const CommandShape& shape : cpuctlCommands) {
    if (arguments[0] == shape.verb) {
      return matchesShape(arguments, 0, shape.verb, shape.operands);
    }
  }
  return false;
}

struct VerbRule {
  std::string_view verb;
  bool (*rule)(Arguments arguments);
};

constexpr std::array<VerbRule, 12> diskutilVerbs = {{
    {"resetUserPermissions", isAllowedResetUserPermissions},
    {"eraseDisk", isAllowedEraseDisk},
    {"eraseVolume", isAllowedEraseVolume},
    {"partitionDisk", isAllowedPartitionDisk},
    {"addPartition", isAllowedAddPartition},
    {"splitPartition", isAllowedSplitPartition},
    {"mergePartitions", isAllowedMergePartitions},
    {"resizeVolume", isAllowedResizeVolume},
    {"repairVolume", isAllowedRepairVolume},
    {"verifyDisk", isAllowedVerifyDisk},
    {"repairDisk", isAllowedRepairDisk},
    {"apfs", isAllowedApfsCommand},
}};

bool isAllowedDiskutilCommand(Arguments arguments) {
  if (arguments.empty()) {
    return false;
  }
  for (const VerbRule& entry : diskutilVerbs) {
    if (arguments[0] == entry.verb) {
      return entry.rule(arguments);
    }
  }
  return false;
}

}  // namespace

bool isAllowedToolCommand(std::string_view executablePath, Arguments arguments) {
  if (executablePath == policy::cpuctlPath) {
    return isAllowedCpuctlCommand(arguments);
  }
  if (executablePath == policy::diskutilPath) {
    return isAllowedDiskutilCommand(arguments);
  }
  return false;
}

}  // namespace ulmik::verbs
