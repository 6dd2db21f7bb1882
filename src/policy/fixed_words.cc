#include "policy/fixed_words.h"

#include <span>
#include <vector>

#include "policy/command_policy.h"
#include "policy/shell_chain.h"
#include "verbs/grammar.h"
#include "verbs/tool_table.h"

namespace ulmik::policy {
namespace {

using verbs::Command;
using verbs::CommandTable;
using verbs::OptionWord;
using verbs::Slot;
using verbs::Tail;

// Which argument is a fixed word at its place.
using Marks = std::vector<bool>;

bool isLiteral(const Slot& slot) { return slot.rule != nullptr && slot.rule->literal; }

// Literal slots of `slots` laid from `first`, where the argument is that word.
void markLiterals(fields::Arguments arguments, std::size_t first, std::span<const Slot> slots, Marks& marks) {
  for (std::size_t i = 0; i < slots.size() && first + i < arguments.size(); ++i) {
    if (isLiteral(slots[i]) && slots[i].rule->holds(arguments[first + i])) {
      marks[first + i] = true;
    }
  }
}

// Option words from `first` on, up to the first word that is none (a
// valued word's value is a value, whatever it looks like).
void markOptions(fields::Arguments arguments, std::size_t first, std::span<const OptionWord> words, Marks& marks) {
  for (std::size_t at = first; at < arguments.size(); ++at) {
    const OptionWord* option = nullptr;
    for (const OptionWord& word : words) {
      if (word.kind != OptionWord::Kind::missing && word.word == arguments[at]) {
        option = &word;
      }
    }
    if (option == nullptr) {
      return;
    }
    marks[at] = true;
    at += option->kind == OptionWord::Kind::valued ? 1 : 0;
  }
}

void markCommand(fields::Arguments arguments, std::size_t verbAt, std::span<const CommandTable> tables, Marks& marks);

// Recursive through sub-verb tables, as the grammar's walk: the tables
// bound the depth, and the verb position advances on every step.
// NOLINTNEXTLINE(misc-no-recursion)
void markRow(fields::Arguments arguments, std::size_t verbAt, const Command& row, Marks& marks) {
  const std::size_t operandsAt = verbAt + 1;
  markLiterals(arguments, operandsAt, row.operands, marks);
  const std::size_t tailAt = operandsAt + row.operands.size();
  if (tailAt >= arguments.size()) {
    return;
  }
  switch (row.tail.kind) {
    case Tail::Kind::nothing:
      return;
    case Tail::Kind::repeated:
    case Tail::Kind::counted:
      for (std::size_t at = tailAt; !row.tail.unit.empty() && at < arguments.size(); at += row.tail.unit.size()) {
        markLiterals(arguments, at, row.tail.unit, marks);
      }
      return;
    case Tail::Kind::options:
      markOptions(arguments, tailAt, row.tail.words, marks);
      return;
    case Tail::Kind::subCommand:
      markCommand(arguments, tailAt, row.tail.tables, marks);
      return;
  }
}

// Every row whose verb the argument at `verbAt` is: alternatives, so a word
// is fixed where any of them puts it.
// NOLINTNEXTLINE(misc-no-recursion)
void markCommand(fields::Arguments arguments, std::size_t verbAt, std::span<const CommandTable> tables, Marks& marks) {
  if (verbAt >= arguments.size()) {
    return;
  }
  for (const CommandTable table : tables) {
    for (const Command& row : table()) {
      if (!row.verb.empty() && row.verb == arguments[verbAt]) {
        marks[verbAt] = true;
        markRow(arguments, verbAt, row, marks);
      }
    }
  }
}

}  // namespace

std::string fixedWordsOf(std::string_view judgedPath, fields::Arguments arguments) {
  Marks marks(arguments.size(), false);
  if (judgedPath == shellPath) {
    if (!arguments.empty()) {
      marks[0] = arguments[0] == shellCommandOption;
    }
  } else {
    for (const verbs::Tool& tool : verbs::toolTable()) {
      if (tool.path == judgedPath) {
        markCommand(arguments, 0, tool.tables, marks);
      }
    }
  }
  std::string words;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    words += i == 0 ? "" : " ";
    words += marks[i] ? std::string_view(arguments[i]) : unrecordedWord;
  }
  return words;
}

}  // namespace ulmik::policy
