/*
 * Prints the allowed requests as text, taken from the verb tables. rulesMain checks its words and
 * hands over to writeRules, which prints the tool paths, the shell form, the rows of each tool, a
 * legend of fields and the action kinds. walkCommands passes the rows one by one to a Listing,
 * which notes the fields a row names while formatting it. The legend therefore has to come after
 * the rows.
 */
#include "ulmik-helperctl/rules_command.h"

#include <algorithm>
#include <ostream>
#include <span>
#include <string_view>
#include <utility>

#include "build/build_settings.h"
#include "policy/command_policy.h"
#include "policy/shell_chain.h"
#include "verbs/grammar.h"
#include "verbs/tool_table.h"

namespace ulmik::tools {
namespace {

constexpr std::string_view rulesUsage =
    "usage: ulmik-helperctl rules\n"
    "  The requests the command policy allows: the tools, each one's verbs with\n"
    "  their operands, options and sub-verbs, the kind of action each is, and\n"
    "  what each <field> must be.\n";

// Walks the command tables and writes one line per row; collects every
// field rule met on the way for the legend at the end.
class Listing {
 public:
  explicit Listing(std::ostream& out) : out_(out) {}

  void rows(std::span<const verbs::CommandTable> tables) {
    walkCommands(tables, [&](const std::string& head, const verbs::Command& row) {
      // The chained << operands run left to right, so a row's operand fields enter the legend
      // before those of its tail.
      out_ << "  " << head << slots(row.operands) << tail(head, row) << "    [" << verbs::actionKindId(row.kind)
           << "]\n";
      // tail() leaves only [OPTION...] on the row; the words themselves follow on lines of their
      // own, once the row is finished.
      if (row.tail.kind == verbs::Tail::Kind::options) {
        options(row.tail);
      }
    });
  }

  void legend() {
    out_ << "\nFields (judged after trimming white space, except fixed words):\n";
    // The longest name sets the column: if it has 9 characters, a name of 4 is padded with 9 - 4 +
    // 2 = 7 spaces. Needs a field noted by an earlier rows() call.
    const std::size_t width = std::max_element(legend_.begin(), legend_.end(), [](const auto& a, const auto& b) {
                                return a.first.size() < b.first.size();
                              })->first.size();
    for (const auto& [name, expects] : legend_) {
      out_ << "  <" << name << ">" << std::string(width - name.size() + 2, ' ') << expects << '\n';
    }
  }

 private:
  // Formats a rule's name and, as a side effect, notes it for the legend. A literal is a word to
  // type as it stands, so it gets no brackets and no legend entry.
  template <typename Rule>
  std::string field(const Rule& rule) {
    if (rule.literal) {
      return std::string(rule.name);
    }
    // A linear search in a vector keeps the legend in the order the fields are first met. Rules
    // that share a name get one entry, with the text of the first.
    const auto known =
        std::find_if(legend_.begin(), legend_.end(), [&](const auto& entry) { return entry.first == rule.name; });
    if (known == legend_.end()) {
      legend_.emplace_back(rule.name, rule.expects);
    }
    // Appended, not "<" + std::string(...): a false -Wrestrict of GCC 12 at -O3.
    std::string text = "<";
    text.append(rule.name).append(">");
    return text;
  }

  std::string slots(std::span<const verbs::Slot> layout) {
    std::string text;
    for (const verbs::Slot& slot : layout) {
      text += " ";
      // A slot without a rule of its own must have a pairedRule, which is then shown in its place.
      text += slot.rule != nullptr ? field(*slot.rule) : field(*slot.pairedRule);
    }
    return text;
  }

  // What follows the operands of `row`, whose words up to its verb are `head`.
  std::string tail(const std::string& head, const verbs::Command& row) {
    const verbs::Tail& tail = row.tail;
    switch (tail.kind) {
      case verbs::Tail::Kind::repeated:
        return " then any number of:" + slots(tail.unit);
      case verbs::Tail::Kind::counted: {
        const verbs::Slot& count = row.operands[tail.countAt];
        const std::string countName = count.rule != nullptr ? field(*count.rule) : "the count";
        // The printed argument number counts from 1 and includes the verb words. For the head
        // "apfs addVolume", one space gives 2 words, so a count at operand index 0 is argument 2 +
        // 0 + 1 = 3.
        const auto headWords = static_cast<std::size_t>(std::count(head.begin(), head.end(), ' ')) + 1;
        return " then as many times as " + countName + " (argument " + std::to_string(headWords + tail.countAt + 1) +
               ") says:" + slots(tail.unit);
      }
      case verbs::Tail::Kind::options:
        return " [OPTION...]";
      case verbs::Tail::Kind::nothing:
      // walkFrom descends into such a row instead of visiting it, so its sub-verbs appear as rows
      // and nothing is added here.
      case verbs::Tail::Kind::subCommand:
        break;
    }
    return "";
  }

  void options(const verbs::Tail& tail) {
    std::string text;
    for (const verbs::OptionWord& option : tail.words) {
      text += text.empty() ? "" : " | ";
      text += option.word;
      if (option.valueRule != nullptr) {
        text += " ";
        text += field(*option.valueRule);
      }
    }
    out_ << "      OPTION, in any order and number: " << text << '\n';
    // A latch is an option after which others are no longer accepted; they are joined with commas
    // behind the word that sets it.
    if (tail.latch != nullptr) {
      std::string closed;
      for (const std::string_view word : tail.latch->closes) {
        closed += (closed.empty() ? "" : ", ") + std::string(word);
      }
      out_ << "      after " << tail.latch->setBy << ": no " << closed << '\n';
    }
  }

  std::ostream& out_;
  // Field name and what it expects, in order of first use. These are views, so the rules' text
  // must outlive the Listing.
  std::vector<std::pair<std::string_view, std::string_view>> legend_;
};

std::string metacharacters() {
  std::string text;
  for (const char c : policy::shellMetacharacters) {
    // Printed raw, these two would break the line of the listing; writeRules names them in words
    // as "a line break".
    if (c != '\n' && c != '\r') {
      text += c;
    }
  }
  return text;
}

// Recursive through sub-verb tables, as the policy's own walk is.
// NOLINTNEXTLINE(misc-no-recursion)
void walkFrom(const std::string& prefix, std::span<const verbs::CommandTable> tables, const CommandVisitor& visit) {
  for (const verbs::CommandTable table : tables) {
    for (const verbs::Command& row : table()) {
      const std::string head = prefix + std::string(row.verb);
      // A row with sub-verbs is no command by itself, so only its tables are walked, with its verb
      // and a space added to the prefix: "apfs" leads to "apfs addVolume".
      if (row.tail.kind == verbs::Tail::Kind::subCommand) {
        walkFrom(head + " ", row.tail.tables, visit);
      } else {
        visit(head, row);
      }
    }
  }
}

}  // namespace

void walkCommands(std::span<const verbs::CommandTable> tables, const CommandVisitor& visit) {
  walkFrom("", tables, visit);
}

void writeRules(std::ostream& out) {
  out << "Requests the command policy allows: PATH and its ARGUMENTS.\n\n"
      << "PATH, read lexically (a relative one against /, the helper's directory; no links followed), one of:\n";
  for (const verbs::Tool& tool : verbs::toolTable()) {
    out << "  " << tool.path << "  (also as " << policy::privatePrefix << tool.path << ")\n";
  }
  // The shell form is worded here and not walked from a table; only its constants come from the
  // policy. A change to the rules for chains needs this text changed too.
  out << "  " << policy::shellPath << "  with exactly: " << policy::shellCommandOption << " SCRIPT\n"
      << "      SCRIPT: at least two commands `" << verbs::cpuctlPath << " ARGUMENTS` joined by `"
      << policy::chainSeparator << "`, each ARGUMENTS as for " << verbs::cpuctlPath << "; none of " << metacharacters()
      << ", a lone & or a line break\n"
      << "      [the strongest kind among its commands: " << verbs::actionKindId(verbs::ActionKind::cpuChange)
      << " if any changes, else " << verbs::actionKindId(verbs::ActionKind::cpuRead) << "]\n";
  // One Listing serves all the tools, so a field used by several of them is explained once, in the
  // legend after the last tool.
  Listing listing(out);
  for (const verbs::Tool& tool : verbs::toolTable()) {
    out << '\n' << tool.path << " ARGUMENTS, one of:\n";
    listing.rows(tool.tables);
  }
  listing.legend();
  out << "\nKinds of action, [in brackets] after each row; polkit authorizes each as the action\n"
      << build::helperIdentifier << ".KIND:\n ";
  for (const verbs::ActionKind kind : verbs::actionKinds) {
    out << ' ' << verbs::actionKindId(kind);
  }
  out << '\n';
}

int rulesMain(const std::vector<std::string>& wordsAfterRules, std::ostream& out, std::ostream& err) {
  if (!wordsAfterRules.empty()) {
    if (wordsAfterRules.size() == 1 && (wordsAfterRules[0] == "--help" || wordsAfterRules[0] == "-h")) {
      out << rulesUsage;
      return out ? 0 : 2;
    }
    err << "ulmik-helperctl: rules takes no arguments\n" << rulesUsage;
    return 2;
  }
  writeRules(out);
  // Buffered output may fail only when it is written out, so the flush has to come before the
  // stream's state decides the exit status.
  out.flush();
  return out ? 0 : 2;
}

}  // namespace ulmik::tools
