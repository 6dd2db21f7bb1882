#include "policy/shell_chain.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "verbs/tool_table.h"

namespace ulmik::policy {
namespace {

// Characters with a meaning to the shell beyond running the chain: quotes,
// substitutions, redirections, grouping, sequencing, history and tilde
// expansion, and line breaks. "&" is handled by the chain split.
constexpr std::string_view shellMetacharacters = ";|`$\\\"'{}()[]<>!~\n\r";
constexpr std::string_view chainSeparator = "&&";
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

}  // namespace

bool isShellChainAllowed(fields::Arguments arguments) {
  if (arguments.size() != 2 || arguments[0] != "-c") {
    return false;
  }
  const std::string_view script = arguments[1];
  if (script.find_first_of(shellMetacharacters) != std::string_view::npos) {
    return false;
  }
  std::vector<std::string_view> commands;
  for (const std::string_view piece : splitChain(script)) {
    const std::string_view command = trimBlanks(piece);
    if (!command.empty()) {
      commands.push_back(command);
    }
  }
  if (commands.size() < 2) {
    return false;
  }
  return std::all_of(commands.begin(), commands.end(), [](const std::string_view command) {
    // The tool's canonical path and a space, then its arguments.
    const std::string_view path = verbs::cpuctlPath;
    if (command.find('&') != std::string_view::npos || !command.starts_with(path) || command.size() == path.size() ||
        command[path.size()] != ' ') {
      return false;
    }
    const std::vector<std::string> words = splitWords(command.substr(path.size() + 1));
    return verbs::isAllowedToolCommand(path, words);
  });
}

}  // namespace ulmik::policy
