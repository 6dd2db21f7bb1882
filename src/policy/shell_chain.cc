/*
 * Decides whether the shell's arguments form a permitted chain, and can report why and what the
 * chain does. isShellChainAllowed checks the shape, then the whole script for metacharacters, then
 * splits it and hands each command to isChainCommand, which applies the tool's own grammar. The
 * first failure ends the walk. Accepted commands add their kind, verbs and processors to one
 * shared action. Reasons are passed as callables, so a caller without `why` pays for no text.
 */
#include "policy/shell_chain.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "policy/refusal_text.h"
#include "verbs/tool_table.h"

namespace ulmik::policy {
namespace {

// The shell's own word separators; other white space belongs to a word.
constexpr std::string_view blanks = " \t";

std::string_view trimBlanks(std::string_view piece) {
  const std::size_t start = piece.find_first_not_of(blanks);
  if (start == std::string_view::npos) {
    return {};
  }
  const std::size_t end = piece.find_last_not_of(blanks);
  return piece.substr(start, end - start + 1);
}

// Yields at least one piece, blanks still attached: "a && b" gives "a " and " b". The leftmost
// pair is taken first, so "a &&& b" leaves "& b" as its second piece, which isChainCommand refuses
// for the "&".
std::vector<std::string_view> splitChain(std::string_view script) {
  std::vector<std::string_view> pieces;
  while (true) {
    const std::size_t separator = script.find(chainSeparator);
    pieces.push_back(script.substr(0, separator));
    if (separator == std::string_view::npos) {
      return pieces;
    }
    script.remove_prefix(separator + chainSeparator.size());
  }
}

// Runs of blanks count as one separator, so no empty word comes out. The words are copies,
// independent of the script.
std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  while (true) {
    const std::size_t start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos) {
      return words;
    }
    text.remove_prefix(start);
    const std::size_t end = text.find_first_of(blanks);
    words.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) {
      return words;
    }
    text.remove_prefix(end);
  }
}

// The texts of a refusal, built only for a caller that asked for one.

template <typename Reason>
bool refuse(std::string* why, Reason reason) {
  // The callable runs only when a reason is wanted; the constant false lets a caller refuse and
  // return in one statement.
  if (why != nullptr) {
    *why = reason();
  }
  return false;
}

std::string shapeReason(fields::Arguments arguments, Quoting quoting) {
  const std::string form = "the shell runs only `-c` and a chain of cpuctl commands joined by `&&`";
  if (arguments.empty()) {
    return "missing argument 1: " + form;
  }
  if (arguments[0] != shellCommandOption) {
    return "argument 1" + quotedAfter(arguments[0], quoting) + ": " + form;
  }
  if (arguments.size() == 1) {
    return "missing argument 2: a chain of cpuctl commands joined by `&&`";
  }
  // Reached only with three or more arguments: the caller sends no pair that starts with "-c", and
  // the shorter lists have returned above.
  return "argument 3" + quotedAfter(arguments[2], quoting) + ": unexpected: " + form;
}

std::string metacharacterReason(std::string_view script, std::size_t at) {
  const char c = script[at];
  const std::string where = "argument 2, byte " + std::to_string(at + 1) + ": ";
  const std::string what = c == '\n'   ? "a line break"
                           : c == '\r' ? "a carriage return"
                                       : shown(std::string_view(&c, 1));
  // These characters separate or join commands, so the hint names the one joiner a chain may use;
  // for the others no replacement is suggested.
  const bool sequencing = c == ';' || c == '\n' || c == '\r' || c == '|';
  return where + what + " is not allowed in a shell chain" + (sequencing ? ": use `&&`" : "");
}

// Adds an allowed command (its words, the row that accepted them) to the
// chain's action; the chain is of its strongest command's kind.
bool addToChain(const std::vector<std::string>& words, const verbs::Accepted& accepted, RequestedAction* action) {
  // Nothing to record is still success: the result is always true, so that the call can end the
  // caller's chain of conditions.
  if (action == nullptr || accepted.row == nullptr) {
    return true;
  }
  action->kind = verbs::stronger(action->kind, accepted.row->kind);
  action->verb += (action->verb.empty() ? "" : " && ") + accepted.verbs;
  for (const std::size_t at : verbs::objectOperands(*accepted.row)) {
    action->objectKey = processorKey;
    // Object positions count from the first operand, which follows the verb: with the verb at word
    // 0, operand 0 is word 1.
    addObject(action->object, words[accepted.verbAt + 1 + at], true);
  }
  return true;
}

// One command of the chain: the tool's canonical path and a space, then
// its arguments, which follow the tool's grammar.
bool isChainCommand(std::string_view command, std::size_t number, std::string* why, Quoting quoting,
                    RequestedAction* action) {
  const std::string_view path = verbs::cpuctlPath;
  const auto where = [&] { return "argument 2, command " + std::to_string(number) + quotedAfter(command, quoting); };
  // Splitting has already consumed each "&&", so an "&" still found here is a single one.
  if (command.find('&') != std::string_view::npos) {
    return refuse(why, [&] { return where() + ": a lone `&` is not allowed in a shell chain: use `&&`"; });
  }
  // The length test must come before the index, which would otherwise read past a command that is
  // just the path. Only a space may follow the path; a tab is refused here, though it separates
  // the later words.
  if (!command.starts_with(path) || command.size() == path.size() || command[path.size()] != ' ') {
    return refuse(why, [&] { return where() + ": must begin with `" + std::string(path) + " ` (and a space)"; });
  }
  const std::vector<std::string> words = splitWords(command.substr(path.size() + 1));
  verbs::Accepted accepted;
  verbs::Accepted* const acceptedRow = action != nullptr ? &accepted : nullptr;
  // Without `why` the grammar gets no refusal to fill in; the verdict comes from the same call
  // either way.
  if (why == nullptr) {
    return verbs::isAllowedToolCommand(path, words, nullptr, acceptedRow) && addToChain(words, accepted, action);
  }
  verbs::Refusal refusal;
  if (verbs::isAllowedToolCommand(path, words, &refusal, acceptedRow)) {
    return addToChain(words, accepted, action);
  }
  return refuse(why, [&] { return where() + ": " + positionedReason("word", words, refusal, quoting); });
}

}  // namespace

bool isShellChainAllowed(fields::Arguments arguments, std::string* why, Quoting quoting, RequestedAction* action) {
  if (arguments.size() != 2 || arguments[0] != shellCommandOption) {
    return refuse(why, [&] { return shapeReason(arguments, quoting); });
  }
  const std::string_view script = arguments[1];
  // Runs on the raw script before the split. Quotes and backslashes are refused here, so no "&&"
  // reaching splitChain can be quoted or escaped, and a plain text search finds the joiners.
  if (const std::size_t at = script.find_first_of(shellMetacharacters); at != std::string_view::npos) {
    return refuse(why, [&] { return metacharacterReason(script, at); });
  }
  std::vector<std::string_view> commands;
  for (const std::string_view piece : splitChain(script)) {
    const std::string_view command = trimBlanks(piece);
    if (!command.empty()) {
      commands.push_back(command);
    }
  }
  if (commands.size() < 2) {
    return refuse(why, [&] {
      // Explains a count of one for a script such as "a & b", which has no "&&" to split at.
      const bool loneAmpersand = script.find('&') != std::string_view::npos && commands.size() == 1;
      return "argument 2" + quotedAfter(script, quoting) +
             ": a shell chain needs at least two cpuctl commands joined by `&&`; it has " +
             std::to_string(commands.size()) + (loneAmpersand ? " (a lone `&` does not join them)" : "");
    });
  }
  // Collected in a local and moved out only after the last command passes, so a chain refused at
  // its second command leaves the caller's action as it was.
  RequestedAction chain;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (!isChainCommand(commands[i], i + 1, why, quoting, action != nullptr ? &chain : nullptr)) {
      return false;
    }
  }
  if (action != nullptr) {
    *action = std::move(chain);
  }
  if (why != nullptr) {
    *why = "a chain of " + std::to_string(commands.size()) + " cpuctl commands";
  }
  return true;
}

}  // namespace ulmik::policy
