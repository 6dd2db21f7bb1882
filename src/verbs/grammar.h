// The building blocks of the verb grammars. A tool's grammar is a table of
// commands; a command is its verb word, a layout of operands (one rule per
// position) and a tail saying what may follow them. The scanners below walk
// those tables; the verb files hold tables and the rules their fields need.
//
// Tables fail closed. Layouts and option tables are built by `layout` and
// `options`, which take as many rows as they are given (no fixed size that
// a missing row would fill with an empty one) and are checked while
// compiling: a slot without a rule, a pairing outside its layout, a count
// outside its layout or an option without a word does not compile. The
// scanners refuse such a row too, should one be built another way.
//
// Every rule carries its name and what it expects (fields/field_rule.h), so
// the same walk that decides can say why it refused: a caller that wants
// the reason passes a Refusal, which the walk fills only where it refuses;
// the verdict path passes none and the walk does nothing more than decide.
//
// Error style of this layer: pure predicates over the argument vector;
// every function answers true or false and never throws.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "fields/arguments.h"
#include "fields/field_rule.h"
#include "verbs/action_kind.h"

namespace ulmik::verbs {

using fields::Arguments;
using fields::FieldRule;
using fields::PairedFieldRule;

// A text usable as a template argument, so that a fixed word is a rule.
template <std::size_t N>
struct FixedWord {
  char text[N]{};
  constexpr FixedWord(const char (&word)[N]) { std::copy_n(word, N, text); }  // NOLINT(google-explicit-constructor)
  [[nodiscard]] constexpr std::string_view view() const { return {text, N - 1}; }
};

template <FixedWord Word>
bool isExactly(std::string_view argument) {
  return argument == Word.view();
}

// The argument is exactly this word: case-sensitive, untrimmed.
template <FixedWord Word>
inline constexpr FieldRule exactly{isExactly<Word>, Word.view(), Word.view(), true};

// One position of a layout: either a rule over the argument alone, or a
// rule over the argument and the one at `partner` (a position within the
// same layout), as a volume name is judged with its format. A slot points
// at its rule, which lives in a constant of its own with its texts.
struct Slot {
  const FieldRule* rule = nullptr;
  const PairedFieldRule* pairedRule = nullptr;
  std::size_t partner = 0;

  constexpr Slot() = default;
  // A table lists rules by name: `{diskIdentifier}`.
  constexpr Slot(const FieldRule& fieldRule) : rule(&fieldRule) {}  // NOLINT(google-explicit-constructor)
  constexpr Slot(const PairedFieldRule& fieldRule, std::size_t partnerAt)
      : pairedRule(&fieldRule), partner(partnerAt) {}
};

constexpr Slot paired(const PairedFieldRule& rule, std::size_t partner) { return {rule, partner}; }

// Why a walk refused, filled only for a caller that asks: a position (an
// index of the argument vector; at or past its end, that argument is
// missing) and what the walk wanted there ("not a device identifier ...";
// for a missing one, what belongs there). Within one row the walk stops at
// its first difference; among the rows of a verb, matchesCommand chooses
// the row that speaks.
struct Refusal {
  static constexpr std::size_t nowhere = std::numeric_limits<std::size_t>::max();
  std::size_t position = nowhere;
  std::string reason;
  // What the reason quotes of the arguments themselves (a partner's value,
  // a count), kept apart so that a log can leave it out: the audit trail
  // records refusals without a word the client sent.
  std::string detail;
  // When the walk accepts instead: the verb words of the row that matched.
  std::string acceptedBy;

  // Keeps the first reason given for the furthest position.
  void offer(std::size_t at, std::string text, std::string quoted = {}) {
    if (position == nowhere || at > position) {
      position = at;
      reason = std::move(text);
      detail = std::move(quoted);
    }
  }
};

namespace detail {
// Called only where a table is malformed; not being constexpr, it stops the
// compilation of the table that reached it.
void malformedTable(const char* why);
}  // namespace detail

// A layout of operands, checked while compiling: every slot has exactly one
// rule, and every paired slot names another slot of the same layout that
// is not itself paired.
template <std::size_t N>
consteval std::array<Slot, N> layout(const Slot (&slots)[N]) {
  std::array<Slot, N> checked{};
  for (std::size_t i = 0; i < N; ++i) {
    const Slot& slot = slots[i];
    if ((slot.rule == nullptr) == (slot.pairedRule == nullptr)) {
      detail::malformedTable("a slot needs exactly one rule");
    }
    if (slot.pairedRule != nullptr &&
        (slot.partner >= N || slot.partner == i || slots[slot.partner].pairedRule != nullptr)) {
      detail::malformedTable("a paired slot must name an unpaired slot of its own layout");
    }
    checked[i] = slot;
  }
  return checked;
}

// Two layouts one after the other; the second one's pairings move with it.
template <std::size_t A, std::size_t B>
consteval std::array<Slot, A + B> joined(const std::array<Slot, A>& first, const std::array<Slot, B>& second) {
  std::array<Slot, A + B> both{};
  std::copy(first.begin(), first.end(), both.begin());
  for (std::size_t i = 0; i < B; ++i) {
    both[A + i] = second[i];
    both[A + i].partner += second[i].pairedRule != nullptr ? A : 0;
  }
  return both;
}

// Every slot holds for arguments[first + i]; the caller has checked that
// the arguments reach that far. A slot without a rule holds for nothing.
bool matchesSlots(Arguments arguments, std::size_t first, std::span<const Slot> slots, Refusal* why = nullptr);

// A word of an option tail: a flag stands alone; a valued word takes the
// next argument as its value, whatever it looks like, and judges it.
struct OptionWord {
  enum class Kind : unsigned char { missing, flag, valued };
  std::string_view word;
  Kind kind = Kind::missing;
  const FieldRule* valueRule = nullptr;
};

constexpr OptionWord flag(std::string_view word) { return {word, OptionWord::Kind::flag, nullptr}; }
constexpr OptionWord valued(std::string_view word, const FieldRule& rule) {
  return {word, OptionWord::Kind::valued, &rule};
}

// An option table, checked while compiling: every row has a word and its
// kind, and a valued word has a rule.
template <std::size_t N>
consteval std::array<OptionWord, N> options(const OptionWord (&words)[N]) {
  std::array<OptionWord, N> checked{};
  for (std::size_t i = 0; i < N; ++i) {
    const OptionWord& o = words[i];
    if (o.word.empty() || o.kind == OptionWord::Kind::missing ||
        (o.kind == OptionWord::Kind::valued) != (o.valueRule != nullptr)) {
      detail::malformedTable("an option needs a word, and a rule exactly when it takes a value");
    }
    checked[i] = o;
  }
  return checked;
}

// Some option words close others: once `setBy` has been given (with a
// value its rule accepts), a later word of `closes` is refused; before it,
// those words are accepted.
struct OptionLatch {
  std::string_view setBy;
  std::span<const std::string_view> closes;
};

// Options in any order and number from `first` to the end, each one of
// `options`; a valued word standing last is refused.
bool isOptionTail(Arguments arguments, std::size_t first, std::span<const OptionWord> options,
                  const OptionLatch* latch = nullptr, Refusal* why = nullptr);

struct Command;
// A tool's commands may come from several tables (one per verb family);
// each gives its rows.
using CommandTable = std::span<const Command> (*)();

// What may follow a command's operands.
struct Tail {
  enum class Kind : unsigned char { nothing, repeated, counted, options, subCommand };
  Kind kind = Kind::nothing;
  // repeated, counted: the layout repeated to the end; counted: exactly as
  // many times as the decimal count at `countAt` (a position of the
  // command's operands) says.
  std::span<const Slot> unit = {};
  std::size_t countAt = 0;
  // options: the words allowed, and the latch among them if any.
  std::span<const OptionWord> words = {};
  const OptionLatch* latch = nullptr;
  // subCommand: the next argument is a verb of these tables.
  std::span<const CommandTable> tables = {};
};

constexpr Tail nothingMore() { return {}; }
constexpr Tail repeatedRuns(std::span<const Slot> unit) { return {Tail::Kind::repeated, unit}; }
constexpr Tail countedRuns(std::span<const Slot> unit, std::size_t countAt) {
  return {Tail::Kind::counted, unit, countAt};
}
constexpr Tail optionTail(std::span<const OptionWord> words, const OptionLatch* latch = nullptr) {
  return {Tail::Kind::options, {}, 0, words, latch};
}
constexpr Tail subCommand(std::span<const CommandTable> tables) {
  return {Tail::Kind::subCommand, {}, 0, {}, nullptr, tables};
}

// One row of a command table. Rows with the same verb are alternatives:
// the request is allowed when any of them matches it. The kind comes right
// after the verb, so a row written without it leaves it `missing`.
struct Command {
  std::string_view verb;
  ActionKind kind = ActionKind::missing;
  std::span<const Slot> operands;
  Tail tail = {};
};

// A command table, checked while compiling: every row has a verb and a
// kind (`bySubVerb` exactly when a sub-command follows), a count names one
// of its operands, a run has slots, options have words and a sub-command
// has tables.
template <std::size_t N>
consteval std::array<Command, N> commands(const Command (&rows)[N]) {
  std::array<Command, N> checked{};
  for (std::size_t i = 0; i < N; ++i) {
    const Command& c = rows[i];
    const bool runs = c.tail.kind == Tail::Kind::repeated || c.tail.kind == Tail::Kind::counted;
    if (c.kind == ActionKind::missing || (c.kind == ActionKind::bySubVerb) != (c.tail.kind == Tail::Kind::subCommand)) {
      detail::malformedTable("a command row needs its kind of action");
    }
    if (c.verb.empty() || (runs && c.tail.unit.empty()) ||
        (c.tail.kind == Tail::Kind::counted && c.tail.countAt >= c.operands.size()) ||
        (c.tail.kind == Tail::Kind::options && c.tail.words.empty()) ||
        (c.tail.kind == Tail::Kind::subCommand && c.tail.tables.empty())) {
      detail::malformedTable("a command row is incomplete");
    }
    checked[i] = c;
  }
  return checked;
}

// The row that accepted a request, for a caller that asks: the innermost
// one (a sub-verb's, not "apfs"), where its verb stands, and the verb words
// from the first verb to its own ("apfs deleteVolume").
struct Accepted {
  const Command* row = nullptr;
  std::size_t verbAt = 0;
  std::string verbs;
};

// The argument at `verbAt` is the verb of a row of `tables` that matches
// the arguments from there to the end. Positions before `verbAt` are not
// looked at.
//
// A refusal is explained by the row of the verb the request resembles
// most: the row with the most of its fixed words (literal operands, option
// and run words) anywhere in the request less its literal operands missing
// from it, then a row without a tail exactly as long as the request, then
// the row matched furthest, then the first in the table; the reason is that
// row's first difference from the request. So `eraseDisk JHFS+ -noEFI ...`
// is told of the flagged row that `-noEFI` comes first, and a request as
// long as one form of `apfs deleteContainer` is told what differs from that
// form. Each row is walked once, so the cost stays linear in the request.
bool matchesCommand(Arguments arguments, std::size_t verbAt, std::span<const CommandTable> tables,
                    Refusal* why = nullptr, Accepted* accepted = nullptr);

}  // namespace ulmik::verbs
