// The building blocks of the verb grammars: a verb is a table of positions
// (one rule per argument) and, where it has one, a table of option words
// with the rule for each value. The scanners below walk those tables; the
// verb files hold only tables and the few steps a table cannot say.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>

#include "policy/arguments.h"

namespace ulmik::verbs {

using policy::Arguments;
using ArgumentRule = bool (*)(std::string_view argument);
using PairedRule = bool (*)(std::string_view argument, std::string_view partner);

// A text usable as a template argument, so that a fixed word is a rule.
template <std::size_t N>
struct FixedWord {
  char text[N]{};
  constexpr FixedWord(const char (&word)[N]) { std::copy_n(word, N, text); }  // NOLINT(google-explicit-constructor)
  [[nodiscard]] constexpr std::string_view view() const { return {text, N - 1}; }
};

// The argument is exactly this word: case-sensitive, untrimmed.
template <FixedWord Word>
bool exactly(std::string_view argument) {
  return argument == Word.view();
}

// One position of a fixed layout: either a rule over the argument alone, or
// a rule over the argument and the one at `partner` (an index within the
// same layout), as a volume name is judged with its format.
struct Slot {
  ArgumentRule rule = nullptr;
  PairedRule pairedRule = nullptr;
  std::size_t partner = 0;
};

constexpr Slot paired(PairedRule rule, std::size_t partner) { return {nullptr, rule, partner}; }

// Every slot holds for arguments[first + i]; the caller has checked that
// the arguments reach that far.
bool matchesSlots(Arguments arguments, std::size_t first, std::span<const Slot> slots);

// Exactly the verb at `verbIndex`, followed by exactly these operands and
// nothing more. Positions before `verbIndex` are not looked at.
bool matchesShape(Arguments arguments, std::size_t verbIndex, std::string_view verb, std::span<const Slot> operands);

// A word of an option tail. A word with a value rule takes the next
// argument as its value, whatever it looks like.
struct OptionWord {
  std::string_view word;
  ArgumentRule valueRule = nullptr;
  // The recovery-keychain state: set by the word, or refusing the word once set.
  bool setsRecoveryKeychain = false;
  bool refusedAfterRecoveryKeychain = false;
};

// Options in any order and number from `first` to the end, each one of
// `options`; a value option standing last is refused.
bool isOptionTail(Arguments arguments, std::size_t first, std::span<const OptionWord> options);

}  // namespace ulmik::verbs
