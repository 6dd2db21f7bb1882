// The tools a request may run, by canonical path, and each one's command
// table: cpuctl's own verbs, diskutil's verb families.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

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

// Every operand of `row` that names what it acts on, as positions among its
// operands, in order: its device, disk or volume identifiers (or mount
// points), or cpuctl's processor number; none for a row without one. An
// authorization names all that a request acts on, not only the first.
std::vector<std::size_t> objectOperands(const Command& row);

// A tool and its command tables, as the policy walks them; also listed by
// `ulmik-helperctl rules`.
struct Tool {
  std::string_view path;
  std::span<const CommandTable> tables;
};

std::span<const Tool> toolTable();

}  // namespace ulmik::verbs
