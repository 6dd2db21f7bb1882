#include "verbs/tool_table.h"

#include <array>
#include <span>
#include <vector>

#include "fields/decimal_integer.h"
#include "fields/field_rules.h"
#include "verbs/apfs_container_verbs.h"
#include "verbs/disk_partition_verbs.h"
#include "verbs/grammar.h"
#include "verbs/processor_number.h"
#include "verbs/volume_repair_verbs.h"

namespace ulmik::verbs {
namespace {

bool isProcessorNumber(std::string_view argument) { return processorNumber(argument).has_value(); }
constexpr FieldRule processorNumberRule{isProcessorNumber, "processor", "a processor number below 1024"};

constexpr auto processorOperand = layout({{processorNumberRule}});

constexpr auto cpuctlRows = commands({
    {"list", ActionKind::cpuRead, {}},
    {"offline", ActionKind::cpuChange, processorOperand},
    {"online", ActionKind::cpuChange, processorOperand},
});

std::span<const Command> cpuctlCommands() { return cpuctlRows; }

constexpr auto cpuctlTables = std::to_array<CommandTable>({cpuctlCommands});
constexpr auto diskutilTables =
    std::to_array<CommandTable>({diskPartitionCommands, volumeRepairCommands, apfsCommands});

constexpr auto tools = std::to_array<Tool>({
    {cpuctlPath, cpuctlTables},
    {diskutilPath, diskutilTables},
});

const Tool* findTool(std::string_view path) {
  for (const Tool& tool : tools) {
    if (tool.path == path) {
      return &tool;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<std::string_view> toolAt(std::string_view path) {
  const Tool* tool = findTool(path);
  return tool != nullptr ? std::optional(tool->path) : std::nullopt;
}

bool isAllowedToolCommand(std::string_view toolPath, fields::Arguments arguments, Refusal* why, Accepted* accepted) {
  const Tool* tool = findTool(toolPath);
  if (tool == nullptr) {
    if (why != nullptr) {
      why->offer(0, "not a tool");
    }
    return false;
  }
  return matchesCommand(arguments, 0, tool->tables, why, accepted);
}

std::vector<std::size_t> objectOperands(const Command& row) {
  // The rules that name a device or a processor; compared by identity, as
  // the tables point at these very constants.
  const auto names = [](const Slot& slot) {
    return slot.rule == &fields::wholeDiskIdentifier || slot.rule == &fields::sliceIdentifier ||
           slot.rule == &fields::diskIdentifier || slot.rule == &fields::deviceOrMountPoint ||
           slot.rule == &processorNumberRule;
  };
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < row.operands.size(); ++i) {
    if (names(row.operands[i])) {
      positions.push_back(i);
    }
  }
  return positions;
}

std::span<const Tool> toolTable() { return tools; }

}  // namespace ulmik::verbs
