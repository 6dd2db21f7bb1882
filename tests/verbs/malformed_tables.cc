// Tables that must not compile: each case is one malformed row, compiled on
// its own by the test suite, which expects the compiler to refuse it. Case 0
// is well-formed and must compile, so that a refusal is the row's doing.
#include <array>
#include <span>
#include <string_view>

#include "verbs/grammar.h"

namespace ulmik::verbs {
namespace {

bool isAny(std::string_view) { return true; }
bool isBoth(std::string_view, std::string_view) { return true; }

#if MALFORMED_CASE != 8
constexpr FieldRule any{isAny, "any", "anything"};
constexpr PairedFieldRule both{isBoth, "both", "anything with anything"};
#endif

#if MALFORMED_CASE == 0
constexpr auto slots = layout({{any}, paired(both, 0)});
constexpr auto words = options({flag("-a"), valued("-b", any)});
constexpr auto rows = commands({{"verb", ActionKind::diskErase, slots, countedRuns(slots, 0)},
                                {"other", ActionKind::cpuRead, {}, optionTail(words)}});
std::span<const Command> testRows() { return rows; }
constexpr auto tables = std::to_array<CommandTable>({testRows});
constexpr auto subRows = commands({{"sub", ActionKind::bySubVerb, {}, subCommand(tables)}});
#elif MALFORMED_CASE == 1
constexpr auto slots = layout({{any}, {}});  // a slot without a rule
#elif MALFORMED_CASE == 2
constexpr auto slots = layout({{any}, paired(both, 2)});  // a partner outside the layout
#elif MALFORMED_CASE == 3
constexpr auto slots = layout({paired(both, 0)});  // paired with itself
#elif MALFORMED_CASE == 4
constexpr auto words = options({flag("-a"), {}});  // an option row without a word
#elif MALFORMED_CASE == 5
constexpr auto words = options({OptionWord{"-v", OptionWord::Kind::valued, nullptr}});  // a value without a rule
#elif MALFORMED_CASE == 6
constexpr auto slots = layout({{any}});
constexpr auto rows =
    commands({{"verb", ActionKind::diskErase, slots, countedRuns(slots, 1)}});  // a count outside the operands
#elif MALFORMED_CASE == 7
constexpr auto rows = commands({{"", ActionKind::cpuRead, {}}});  // a row without a verb
#elif MALFORMED_CASE == 8
constexpr FieldRule any{isAny, "any", ""};  // a rule that does not say what it expects
constexpr auto slots = layout({{any}});
#elif MALFORMED_CASE == 9
constexpr auto rows = commands({{"verb"}});  // a row without its kind of action
#elif MALFORMED_CASE == 10
constexpr auto rows = commands({{"verb", ActionKind::bySubVerb, {}}});  // "by sub-verb" with no sub-verb after it
#elif MALFORMED_CASE == 11
std::span<const Command> noRows() { return {}; }
constexpr auto tables = std::to_array<CommandTable>({noRows});
constexpr auto rows =
    commands({{"verb", ActionKind::diskErase, {}, subCommand(tables)}});  // a sub-verb row of its own kind
#endif

}  // namespace
}  // namespace ulmik::verbs
