#include "verbs/grammar.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <tuple>

#include "fields/decimal_integer.h"

namespace ulmik::verbs {
namespace {

bool holds(const Slot& slot, std::string_view argument, Arguments layoutArguments) {
  if (slot.rule != nullptr) {
    return slot.rule->holds(argument);
  }
  if (slot.pairedRule != nullptr && slot.partner < layoutArguments.size()) {
    return slot.pairedRule->holds(argument, layoutArguments[slot.partner]);
  }
  return false;
}

// The texts of a refusal. They are built only for a caller that asked for
// a reason; the verdict path never reaches them.

// Appended, not "`" + std::string(word): GCC 12 at -O3 takes that for an
// overlapping copy (a false -Wrestrict).
std::string backticked(std::string_view word) {
  std::string text = "`";
  text.append(word).append("`");
  return text;
}

// What belongs in a slot, for an argument that is missing.
std::string wanted(const Slot& slot) {
  if (slot.rule != nullptr) {
    return slot.rule->literal ? backticked(slot.rule->expects) : std::string(slot.rule->expects);
  }
  return slot.pairedRule != nullptr ? std::string(slot.pairedRule->expects) : "nothing (a malformed table)";
}

// Why the argument at `first + at` does not fit its slot.
std::string mismatch(const Slot& slot) {
  if (slot.rule != nullptr && slot.rule->literal) {
    return "expected " + backticked(slot.rule->expects);
  }
  return "not " + wanted(slot);
}

// The partner a paired slot was judged with, quoted (a Refusal's detail).
std::string partnerDetail(const Slot& slot, Arguments layoutArguments, std::size_t first) {
  if (slot.pairedRule == nullptr || slot.partner >= layoutArguments.size()) {
    return {};
  }
  return " (judged with " + backticked(layoutArguments[slot.partner]) + ", argument " +
         std::to_string(first + slot.partner + 1) + ")";
}

std::string verbList(std::span<const CommandTable> tables) {
  std::string text;
  std::string_view previous;
  for (const CommandTable table : tables) {
    for (const Command& row : table()) {
      if (row.verb != previous) {
        text += (text.empty() ? "" : ", ") + std::string(row.verb);
        previous = row.verb;
      }
    }
  }
  return text;
}

// Runs of `unit` laid over [first, end), the last one possibly cut short:
// offers the first present argument that does not fit its slot (a paired
// slot whose partner is missing is not judged) and says whether there was
// one.
bool offerFirstMismatch(Arguments arguments, std::size_t first, std::size_t end, std::span<const Slot> unit,
                        Refusal& why) {
  for (std::size_t at = first; !unit.empty() && at < end; at += unit.size()) {
    const Arguments present = arguments.subspan(at, std::min(unit.size(), end - at));
    for (std::size_t i = 0; i < present.size(); ++i) {
      const Slot& slot = unit[i];
      const bool judged = slot.pairedRule == nullptr || slot.partner < present.size();
      if (judged && !holds(slot, present[i], present)) {
        why.offer(at + i, mismatch(slot), partnerDetail(slot, present, at));
        return true;
      }
    }
  }
  return false;
}

// The arguments end inside runs of `unit` that began at `first`: the first
// argument that does not fit, else the first one missing.
void offerShortRuns(Arguments arguments, std::size_t first, std::span<const Slot> unit, Refusal& why) {
  if (unit.empty()) {
    why.offer(first, "unexpected (a malformed table)");
    return;
  }
  if (!offerFirstMismatch(arguments, first, arguments.size(), unit, why)) {
    why.offer(arguments.size(), wanted(unit[(arguments.size() - first) % unit.size()]));
  }
}

// The unit repeated from `first` to the end, whole times only.
bool isRun(Arguments arguments, std::size_t first, std::span<const Slot> unit, Refusal* why) {
  const std::size_t rest = arguments.size() - first;
  if (unit.empty() || rest % unit.size() != 0) {
    if (why != nullptr) {
      offerShortRuns(arguments, first, unit, *why);
    }
    return false;
  }
  for (std::size_t at = first; at < arguments.size(); at += unit.size()) {
    if (!matchesSlots(arguments, at, unit, why)) {
      return false;
    }
  }
  return true;
}

// The count said one number of runs and the arguments hold another.
void offerCountMismatch(Arguments arguments, std::size_t first, std::span<const Slot> unit, std::size_t countAt,
                        std::optional<std::int64_t> count, Refusal& why) {
  const std::string asked = " (argument " + std::to_string(countAt + 1) + " asks for " +
                            (count ? std::to_string(*count) : std::string("?")) + " \u00D7 " +
                            std::to_string(unit.size()) + " arguments)";
  const std::size_t rest = arguments.size() - first;
  if (!count || *count < 0 || unit.empty()) {
    why.offer(countAt, "not a count of runs");
    return;
  }
  const auto runs = static_cast<std::uint64_t>(*count);
  if (runs <= rest / unit.size()) {
    const std::size_t end = first + static_cast<std::size_t>(runs) * unit.size();
    if (!offerFirstMismatch(arguments, first, end, unit, why)) {
      why.offer(end, "unexpected", asked);
    }
    return;
  }
  if (!offerFirstMismatch(arguments, first, arguments.size(), unit, why)) {
    why.offer(arguments.size(), wanted(unit[rest % unit.size()]), asked);
  }
}

// As many runs as the count says. Compared by division: the count times
// the unit's length could overflow.
bool isCountedRun(Arguments arguments, std::size_t first, std::span<const Slot> unit, std::size_t countAt,
                  Refusal* why) {
  const std::optional<std::int64_t> n = fields::readDecimalInteger(arguments[countAt]);
  const std::size_t rest = arguments.size() - first;
  if (n && !unit.empty() && rest % unit.size() == 0 && rest / unit.size() == static_cast<std::uint64_t>(*n)) {
    return isRun(arguments, first, unit, why);
  }
  if (why != nullptr) {
    offerCountMismatch(arguments, first, unit, countAt, n, *why);
  }
  return false;
}

// Recursive through sub-verb tables: the tables bound the depth, and the
// verb position advances on every step.
// NOLINTNEXTLINE(misc-no-recursion)
bool matchesTail(Arguments arguments, std::size_t first, std::size_t operandsAt, const Tail& tail, Refusal* why,
                 Accepted* accepted) {
  switch (tail.kind) {
    case Tail::Kind::nothing:
      if (arguments.size() == first) {
        return true;
      }
      if (why != nullptr) {
        why->offer(first, "unexpected: nothing may follow argument " + std::to_string(first));
      }
      return false;
    case Tail::Kind::repeated:
      return isRun(arguments, first, tail.unit, why);
    case Tail::Kind::counted:
      if (operandsAt + tail.countAt < first) {
        return isCountedRun(arguments, first, tail.unit, operandsAt + tail.countAt, why);
      }
      if (why != nullptr) {
        why->offer(first, "unexpected (a malformed table)");
      }
      return false;
    case Tail::Kind::options:
      return isOptionTail(arguments, first, tail.words, tail.latch, why);
    case Tail::Kind::subCommand:
      return matchesCommand(arguments, first, tail.tables, why, accepted);
  }
  return false;
}

// Recursive through sub-verb tables: the tables bound the depth, and the
// verb position advances on every step.
// NOLINTNEXTLINE(misc-no-recursion)
bool matchesRow(Arguments arguments, std::size_t verbAt, const Command& row, Refusal* why, Accepted* accepted) {
  const std::size_t operandsAt = verbAt + 1;
  const std::size_t tailAt = operandsAt + row.operands.size();
  if (arguments.size() < tailAt) {
    if (why != nullptr) {
      offerShortRuns(arguments, operandsAt, row.operands, *why);
    }
    return false;
  }
  return matchesSlots(arguments, operandsAt, row.operands, why) &&
         matchesTail(arguments, tailAt, operandsAt, row.tail, why, accepted);
}

// Offers the reason, only for a caller that asked for one; refuses.
template <typename Reason>
bool refuse(Refusal* why, std::size_t at, Reason reason) {
  if (why != nullptr) {
    why->offer(at, reason());
  }
  return false;
}

// Why an option's value (at `valueAt`, maybe past the end) does not do.
std::string valueReason(const OptionWord& option, Arguments arguments, std::size_t valueAt) {
  std::string text = valueAt < arguments.size() ? "not " : "";
  text += option.valueRule != nullptr ? option.valueRule->expects : "a value";
  text += " (the value of ";
  text += backticked(option.word);
  text += ")";
  return text;
}

// A row matched: the innermost one returns first and is the one kept; each
// row on the way out adds its verb in front.
void recordAccepted(Accepted& accepted, const Command& row, std::size_t verbAt) {
  if (accepted.row == nullptr) {
    accepted.row = &row;
    accepted.verbAt = verbAt;
  }
  accepted.verbs.insert(0, std::string(row.verb) + (accepted.verbs.empty() ? "" : " "));
}

std::string optionList(std::span<const OptionWord> options) {
  std::string text;
  for (const OptionWord& o : options) {
    text += (text.empty() ? "" : ", ") + std::string(o.word);
  }
  return text;
}

// How much a refused request resembles one row of its verb (the rule is
// stated at matchesCommand in the header), compared member by member, more
// being closer. Fixed words come first because a misplaced `-noEFI` or
// `-force` still says which form was meant, and a form whose literal is
// absent was not; the length next, because forms without fixed words
// differ by their length, and a form that refused early by its first word
// may be the one meant; the position last, as a rule of thumb.
struct Resemblance {
  std::ptrdiff_t fixedWords = 0;
  bool sameLength = false;
  std::size_t reached = 0;

  [[nodiscard]] bool closerThan(const Resemblance& other) const {
    return std::tie(fixedWords, sameLength, reached) > std::tie(other.fixedWords, other.sameLength, other.reached);
  }
};

bool holdsWord(Arguments arguments, std::size_t first, std::string_view word) {
  const Arguments rest = arguments.subspan(first);
  return std::any_of(rest.begin(), rest.end(), [&](const std::string& argument) { return argument == word; });
}

// +1 for each literal of `slots` the request holds after `first`; -1 for
// each it lacks, when the literals must be there.
std::ptrdiff_t literalAgreement(Arguments arguments, std::size_t first, std::span<const Slot> slots, bool required) {
  std::ptrdiff_t agreement = 0;
  for (const Slot& slot : slots) {
    if (slot.rule != nullptr && slot.rule->literal) {
      agreement += holdsWord(arguments, first, slot.rule->expects) ? 1 : (required ? -1 : 0);
    }
  }
  return agreement;
}

Resemblance resemblance(Arguments arguments, std::size_t verbAt, const Command& row, const Refusal& refusal) {
  const std::size_t operandsAt = verbAt + 1;
  Resemblance r;
  r.fixedWords = literalAgreement(arguments, operandsAt, row.operands, true) +
                 literalAgreement(arguments, operandsAt, row.tail.unit, false);
  for (const OptionWord& option : row.tail.words) {
    r.fixedWords += holdsWord(arguments, operandsAt, option.word) ? 1 : 0;
  }
  r.sameLength = row.tail.kind == Tail::Kind::nothing && operandsAt + row.operands.size() == arguments.size();
  r.reached = refusal.position == Refusal::nowhere ? 0 : refusal.position;
  return r;
}

// The refused row that resembles the request most so far; an equal one
// found later leaves the first.
struct Closest {
  Refusal refusal;
  Resemblance resemblance;
  bool found = false;

  void consider(Refusal&& candidate, const Resemblance& likeness) {
    if (!found || likeness.closerThan(resemblance)) {
      refusal = std::move(candidate);
      resemblance = likeness;
      found = true;
    }
  }
};

// One row of the verb: a match records what accepted it; a refusal, when
// its reason is asked for, is kept if the row resembles the request most
// so far. Recursive through sub-verb tables, as matchesRow.
// NOLINTNEXTLINE(misc-no-recursion)
bool matchesOneRow(Arguments arguments, std::size_t verbAt, const Command& row, Refusal* why, Accepted* accepted,
                   Closest& closest) {
  Refusal own;
  if (!matchesRow(arguments, verbAt, row, why != nullptr ? &own : nullptr, accepted)) {
    if (why != nullptr) {
      const Resemblance likeness = resemblance(arguments, verbAt, row, own);
      closest.consider(std::move(own), likeness);
    }
    return false;
  }
  if (accepted != nullptr) {
    recordAccepted(*accepted, row, verbAt);
  }
  if (why != nullptr) {
    why->acceptedBy = std::string(row.verb) + (own.acceptedBy.empty() ? "" : " ") + own.acceptedBy;
  }
  return true;
}

}  // namespace

bool matchesSlots(Arguments arguments, std::size_t first, std::span<const Slot> slots, Refusal* why) {
  const Arguments layoutArguments = arguments.subspan(first, slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!holds(slots[i], layoutArguments[i], layoutArguments)) {
      if (why != nullptr) {
        why->offer(first + i, mismatch(slots[i]), partnerDetail(slots[i], layoutArguments, first));
      }
      return false;
    }
  }
  return true;
}

bool isOptionTail(Arguments arguments, std::size_t first, std::span<const OptionWord> options, const OptionLatch* latch,
                  Refusal* why) {
  bool latched = false;
  for (std::size_t at = first; at < arguments.size();) {
    const std::string_view argument = arguments[at];
    const auto option = std::find_if(options.begin(), options.end(), [&](const OptionWord& o) {
      return o.kind != OptionWord::Kind::missing && !o.word.empty() && o.word == argument;
    });
    if (option == options.end()) {
      return refuse(why, at, [&] { return "not an option here; the options are " + optionList(options); });
    }
    if (latched && std::find(latch->closes.begin(), latch->closes.end(), argument) != latch->closes.end()) {
      return refuse(why, at, [&] { return "not allowed after " + backticked(latch->setBy); });
    }
    if (option->kind == OptionWord::Kind::valued) {
      if (option->valueRule == nullptr || at + 1 >= arguments.size() || !option->valueRule->holds(arguments[at + 1])) {
        return refuse(why, at + 1, [&] { return valueReason(*option, arguments, at + 1); });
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
bool matchesCommand(Arguments arguments, std::size_t verbAt, std::span<const CommandTable> tables, Refusal* why,
                    Accepted* accepted) {
  if (verbAt >= arguments.size()) {
    if (why != nullptr) {
      why->offer(verbAt, "a verb: " + verbList(tables));
    }
    return false;
  }
  // Each row is walked with a refusal of its own, so that the row the
  // request resembles most speaks, not merely the one that got furthest.
  Closest closest;
  for (const CommandTable table : tables) {
    for (const Command& row : table()) {
      if (!row.verb.empty() && row.verb == arguments[verbAt] &&
          matchesOneRow(arguments, verbAt, row, why, accepted, closest)) {
        return true;
      }
    }
  }
  if (why != nullptr) {
    if (closest.found) {
      why->offer(closest.refusal.position, std::move(closest.refusal.reason), std::move(closest.refusal.detail));
    } else {
      why->offer(verbAt, "not a verb here; the verbs are " + verbList(tables));
    }
  }
  return false;
}

}  // namespace ulmik::verbs
