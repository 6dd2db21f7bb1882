// cpuctl's pure parts: the kernel's processor lists, and a command line
// read exactly as the helper's policy reads /usr/bin/cpuctl requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpuctl/command_line.h"
#include "cpuctl/processor_list.h"
#include "policy/command_policy.h"

namespace ulmik::cpuctl {
namespace {

// Writes the parsed ranges in a notation unlike the input, so a row cannot pass by echoing its
// text. "0-3,6" becomes "0..3 6..6": a single processor is a range with equal ends.
std::string rangesOf(const ProcessorList& list) {
  std::string text;
  for (const ProcessorRange& range : list.ranges()) {
    text += (text.empty() ? "" : " ") + std::to_string(range.first) + ".." + std::to_string(range.last);
  }
  return text;
}

TEST(ProcessorListTest, ReadsWhatTheKernelWritesAndNothingElse) {
  struct Row {
    const char* text;
    bool valid;
    const char* ranges;
  };
  // An empty list is valid, and so is a list without the final newline, but a second newline is
  // not. The last row is 2^31, one more than a 32-bit int can hold.
  const Row rows[] = {
      {"0-3,6,8-9\n", true, "0..3 6..6 8..9"},
      {"0\n", true, "0..0"},
      {"\n", true, ""},  // `offline` on a machine with every processor online
      {"", true, ""},
      {"0-3", true, "0..3"},
      {"3-1\n", false, ""},
      {"1,,2\n", false, ""},
      {"1,\n", false, ""},
      {",1\n", false, ""},
      {"1-\n", false, ""},
      {"-1\n", false, ""},
      {"+1\n", false, ""},
      {" 1\n", false, ""},
      {"1\n\n", false, ""},
      {"0x1\n", false, ""},
      {"2147483648\n", false, ""},
  };
  for (const Row& row : rows) {
    const std::optional<ProcessorList> list = ProcessorList::parse(row.text);
    EXPECT_EQ(list.has_value(), row.valid) << '"' << row.text << '"';
    // Ranges are compared just where a list was both expected and returned. A wrong acceptance or
    // refusal is already reported by the line above, and an empty optional is not read.
    if (list && row.valid) {
      EXPECT_EQ(rangesOf(*list), row.ranges) << '"' << row.text << '"';
    }
  }
  // Probes both ends of a range, the gap after it, a single processor and the number just past the
  // last one.
  const ProcessorList list = *ProcessorList::parse("0-1,4\n");
  EXPECT_TRUE(list.contains(0));
  EXPECT_TRUE(list.contains(1));
  EXPECT_FALSE(list.contains(2));
  EXPECT_TRUE(list.contains(4));
  EXPECT_FALSE(list.contains(5));
}

// The policy and the tool must agree on every operand: one that the policy
// lets through must name the processor the tool acts on, and one the policy
// refuses is a usage error for the tool too.
TEST(CpuctlCommandLineTest, ReadsTheProcessorAsThePolicyDoes) {
  struct Row {
    const char* operand;
    int processor;  // -1: refused
  };
  const Row rows[] = {
      {"0", 0},
      {"3", 3},
      {"+5", 5},
      {"007", 7},
      {"-0", 0},
      {"1023", 1023},
      {"1024", -1},
      {"-1", -1},
      {" 3", -1},
      {"3 ", -1},
      {"3\n", -1},
      {"", -1},
      {"+", -1},
      {"0x3", -1},
      {"1e3", -1},
      {"\u0663", -1},  // ARABIC-INDIC DIGIT THREE
      {"99999999999999999999", -1},
  };
  // Each operand is tried with both verbs, as the two must read it alike.
  for (const Row& row : rows) {
    for (const std::string verb : {"offline", "online"}) {
      const std::vector<std::string> words{verb, row.operand};
      const Command command = parseCommandLine(words);
      // Asks the policy about the very words the tool parsed, so the two readings are compared
      // directly.
      const bool allowed = policy::isCommandAllowed(verbs::cpuctlPath, words, "/");
      EXPECT_EQ(command.kind != Command::Kind::invalid, allowed) << verb << " '" << row.operand << "'";
      // The table also fixes the expected result, so the test still fails if tool and policy were
      // to agree on a wrong reading. For "007" both must accept, and the tool must act on
      // processor 7.
      if (row.processor < 0) {
        EXPECT_EQ(command.kind, Command::Kind::invalid) << verb << " '" << row.operand << "'";
      } else {
        EXPECT_EQ(command.kind, verb == "offline" ? Command::Kind::offline : Command::Kind::online);
        // The cast is reached for rows of zero or more only, since -1 took the branch above.
        EXPECT_EQ(command.processor, static_cast<unsigned>(row.processor)) << verb << " '" << row.operand << "'";
      }
    }
  }
}

// Forms are matched as whole command lines: a right verb with a word too few or too many is
// refused, and so is one in other letter case.
TEST(CpuctlCommandLineTest, AcceptsTheFormsOfThePolicyAndNoOthers) {
  struct Row {
    std::vector<std::string> words;
    Command::Kind kind;
  };
  const Row rows[] = {
      {{"list"}, Command::Kind::list},
      {{"--help"}, Command::Kind::help},
      {{}, Command::Kind::invalid},
      {{"list", "0"}, Command::Kind::invalid},
      {{"offline"}, Command::Kind::invalid},
      {{"offline", "1", "2"}, Command::Kind::invalid},
      {{"List"}, Command::Kind::invalid},
      {{"enable", "1"}, Command::Kind::invalid},
      {{"--help", "list"}, Command::Kind::invalid},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parseCommandLine(row.words).kind, row.kind) << ::testing::PrintToString(row.words);
    // Help is left out of the comparison; for the other rows, being parsed and being allowed must
    // coincide.
    if (row.kind != Command::Kind::help) {
      EXPECT_EQ(policy::isCommandAllowed(verbs::cpuctlPath, row.words, "/"), row.kind != Command::Kind::invalid)
          << ::testing::PrintToString(row.words);
    }
  }
}

}  // namespace
}  // namespace ulmik::cpuctl
