#include "verbs/grammar.h"

#include "fields/decimal_integer.h"

namespace ulmik::verbs {
namespace {

bool holds(const Slot& slot, std::string_view argument, Arguments layoutArguments) {
  if (slot.rule != nullptr) {
    return slot.rule(argument);
  }
  if (slot.pairedRule != nullptr && slot.partner < layoutArguments.size()) {
    return slot.pairedRule(argument, layoutArguments[slot.partner]);
  }
  return false;
}

// The unit repeated from `first` to the end, whole times only.
bool isRun(Arguments arguments, std::size_t first, std::span<const Slot> unit) {
  const Arguments rest = arguments.subspan(first);
  if (unit.empty() || rest.size() % unit.size() != 0) {
    return false;
  }
  for (std::size_t at = 0; at < rest.size(); at += unit.size()) {
    if (!matchesSlots(rest, at, unit)) {
      return false;
    }
  }
  return true;
}

// As many runs as the count says. Compared by division: the count times
// the unit's length could overflow.
bool isCountedRun(Arguments arguments, std::size_t first, std::span<const Slot> unit, std::string_view count) {
  const std::optional<std::int64_t> n = fields::readDecimalInteger(count);
  const std::size_t rest = arguments.size() - first;
  return n && !unit.empty() && rest % unit.size() == 0 && rest / unit.size() == static_cast<std::uint64_t>(*n) &&
         isRun(arguments, first, unit);
}

// Recursive through sub-verb tables: the tables bound the depth, and the
// verb position advances on every step.
// NOLINTNEXTLINE(misc-no-recursion)
bool matchesTail(Arguments arguments, std::size_t first, std::size_t operandsAt, const Tail& tail) {
  switch (tail.kind) {
    case Tail::Kind::nothing:
      return arguments.size() == first;
    case Tail::Kind::repeated:
      return isRun(arguments, first, tail.unit);
    case Tail::Kind::counted:
      return operandsAt + tail.countAt < first &&
             isCountedRun(arguments, first, tail.unit, arguments[operandsAt + tail.countAt]);
    case Tail::Kind::options:
      return isOptionTail(arguments, first, tail.words, tail.latch);
    case Tail::Kind::subCommand:
      return matchesCommand(arguments, first, tail.tables);
  }
  return false;
}

// Recursive through sub-verb tables: the tables bound the depth, and the
// verb position advances on every step.
// NOLINTNEXTLINE(misc-no-recursion)
bool matchesRow(Arguments arguments, std::size_t verbAt, const Command& row) {
  const std::size_t operandsAt = verbAt + 1;
  const std::size_t tailAt = operandsAt + row.operands.size();
  return arguments.size() >= tailAt && matchesSlots(arguments, operandsAt, row.operands) &&
         matchesTail(arguments, tailAt, operandsAt, row.tail);
}

}  // namespace

bool matchesSlots(Arguments arguments, std::size_t first, std::span<const Slot> slots) {
  const Arguments layoutArguments = arguments.subspan(first, slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!holds(slots[i], layoutArguments[i], layoutArguments)) {
      return false;
    }
  }
  return true;
}

bool isOptionTail(Arguments arguments, std::size_t first, std::span<const OptionWord> options,
                  const OptionLatch* latch) {
  bool latched = false;
  for (std::size_t at = first; at < arguments.size();) {
    const std::string_view argument = arguments[at];
    const auto option = std::find_if(options.begin(), options.end(), [&](const OptionWord& o) {
      return o.kind != OptionWord::Kind::missing && !o.word.empty() && o.word == argument;
    });
    if (option == options.end()) {
      return false;
    }
    if (latched && std::find(latch->closes.begin(), latch->closes.end(), argument) != latch->closes.end()) {
      return false;
    }
    if (option->kind == OptionWord::Kind::valued) {
      if (option->valueRule == nullptr || at + 1 >= arguments.size() || !option->valueRule(arguments[at + 1])) {
        return false;
      }
      ++at;
    }
    ++at;
    latched = latched || (latch != nullptr && argument == latch->setBy);
  }
  return true;
}

// Recursive through sub-verb tables: the tables bound the depth, and the
// verb position advances on every step.
// NOLINTNEXTLINE(misc-no-recursion)
bool matchesCommand(Arguments arguments, std::size_t verbAt, std::span<const CommandTable> tables) {
  if (verbAt >= arguments.size()) {
    return false;
  }
  for (const CommandTable table : tables) {
    for (const Command& row : table()) {
      if (!row.verb.empty() && row.verb == arguments[verbAt] && matchesRow(arguments, verbAt, row)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace ulmik::verbs
