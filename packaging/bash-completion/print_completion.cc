// Prints the bash completion of ulmik-helperctl: TEMPLATE with its marker
// line replaced by the words the policy allows, walked from its own tables
// as `ulmik-helperctl rules` walks them: the tool paths, each tool's verbs,
// and the sub-verbs of a verb that has them (diskutil's apfs).
//   print_completion TEMPLATE > ulmik-helperctl
#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "policy/command_policy.h"
#include "policy/shell_chain.h"
#include "ulmik-helperctl/rules_command.h"
#include "verbs/tool_table.h"

namespace {

constexpr std::string_view marker = "# The policy's words go here.";

// Words in first-seen order, each once.
void addOnce(std::vector<std::string>& words, const std::string& word) {
  if (std::find(words.begin(), words.end(), word) == words.end()) {
    words.push_back(word);
  }
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    text += (text.empty() ? "" : " ") + word;
  }
  return text;
}

void writeWords(std::ostream& out) {
  // "TOOL|" -> its verbs; "TOOL|VERB" -> the verb's sub-verbs.
  std::map<std::string, std::vector<std::string>> next;
  std::vector<std::string> tools;
  for (const ulmik::verbs::Tool& tool : ulmik::verbs::toolTable()) {
    const std::string path(tool.path);
    tools.push_back(path);
    ulmik::tools::walkCommands(tool.tables, [&](const std::string& verbWords, const ulmik::verbs::Command&) {
      const std::size_t space = verbWords.find(' ');
      const std::string verb = verbWords.substr(0, space);
      const std::string toolKey = path + "|";
      addOnce(next[toolKey], verb);
      if (space != std::string::npos) {
        addOnce(next[toolKey + verb], verbWords.substr(space + 1, verbWords.find(' ', space + 1) - space - 1));
      }
    });
  }
  const std::string shell(ulmik::policy::shellPath);
  tools.push_back(shell);
  next[shell + "|"] = {std::string(ulmik::policy::shellCommandOption)};

  out << "# Generated at build time from the command policy's tables.\n"
      << "_ulmik_helperctl_tools=\"" << joined(tools) << "\"\n"
      << "_ulmik_helperctl_policy_words() {  # TOOL [VERB]: the words the policy allows next\n"
      << "  case \"$1|${2-}\" in\n";
  for (const auto& [key, words] : next) {
    out << "  \"" << key << "\") echo \"" << joined(words) << "\" ;;\n";
  }
  out << "  esac\n}\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: print_completion TEMPLATE\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "print_completion: cannot read " << argv[1] << '\n';
    return 1;
  }
  std::string line;
  bool placed = false;
  while (std::getline(in, line)) {
    if (line == marker) {
      writeWords(std::cout);
      placed = true;
    } else {
      std::cout << line << '\n';
    }
  }
  if (!placed) {
    std::cerr << "print_completion: " << argv[1] << " has no line " << marker << '\n';
    return 1;
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
