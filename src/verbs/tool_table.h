// The tools a request may run, by canonical path, and each one's command
// table: cpuctl's own verbs, diskutil's verb families.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "fields/arguments.h"
#include "verbs/grammar.h"

namespace ulmik::verbs {

inline constexpr std::string_view cpuctlPath = "/usr/bin/cpuctl";
inline constexpr std::string_view diskutilPath = "/usr/sbin/diskutil";

// The tool whose canonical path `path` is, as a view of the constant above;
// nothing for any other path.
std::optional<std::string_view> toolAt(std::string_view path);

// `toolPath` is a canonical tool path; any other path is refused. `why`,
// when given, receives the reason of a refusal (positions index
// `arguments`) or the verb words of the row that accepted; `accepted`,
// when given, the row that accepted.
bool isAllowedToolCommand(std::string_view toolPath, fields::Arguments arguments, Refusal* why = nullptr,
                          Accepted* accepted = nullptr);

// The operand of `row` that names what it acts on, as a position among its
// operands: the first device, disk or volume identifier (or mount point),
// or cpuctl's processor number; nothing for a row without one.
std::optional<std::size_t> objectOperand(const Command& row);

// A tool and its command tables, as the policy walks them; also listed by
// `ulmik-helperctl rules`.
struct Tool {
  std::string_view path;
  std::span<const CommandTable> tables;
};

std::span<const Tool> toolTable();

}  // namespace ulmik::verbs
