// `check` and `rules` as functions: options and usage errors, the
// answers of --explain and of the JSON lines, the reused request memory,
// and a rules listing that names every verb of the tables it walks.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ulmik-helperctl/check_command.h"
#include "ulmik-helperctl/json_request.h"
#include "ulmik-helperctl/rules_command.h"
#include "verbs/tool_table.h"

namespace ulmik::tools {
namespace {

using Words = std::vector<std::string>;

// Holds the result of one run by value, so the text outlives the string streams that check() reads
// it from.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Calls checkMain directly over string streams, so a test needs no child process. The input takes
// the place of standard input and stays empty unless a test passes JSON lines.
Outcome check(const Words& words, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  const int status = checkMain(words, in, out, err);
  return {status, out.str(), err.str()};
}

// The status tells the three outcomes apart: 0 for allowed, 1 for refused, 2 for a usage error.
// Options end at the path or at `--`. After `/usr/bin/cpuctl`, the word `--explain` is an argument
// to be judged, so the answer is a bare "refused" with no reason; after `--` it is the path
// itself.
TEST(CheckMain, OptionsComeBeforeThePath) {
  const struct {
    Words words;
    int status;
    std::string out;
    // Only the beginning of the error text is compared, so more may follow the message. An empty
    // value matches whatever was written to err.
    std::string errStart;
  } cases[] = {
      {{"/usr/bin/cpuctl", "list"}, 0, "allowed\n", ""},
      {{"/usr/bin/cpuctl", "offline", "-1"}, 1, "refused\n", ""},
      {{"--", "/usr/bin/cpuctl", "list"}, 0, "allowed\n", ""},
      {{"--explain", "/usr/bin/cpuctl", "list"}, 0, "allowed: /usr/bin/cpuctl list\n", ""},
      {{"--explain", "--", "/usr/bin/cpuctl", "offline", "-1"},
       1,
       "refused: argument 2 `-1`: not a processor number below 1024\n",
       ""},
      {{"/usr/bin/cpuctl", "--explain"}, 1, "refused\n", ""},
      {{"--", "--explain"}, 1, "refused\n", ""},
      {{}, 2, "", "ulmik-helperctl: check needs a PATH"},
      {{"--explain"}, 2, "", "ulmik-helperctl: check needs a PATH"},
      {{"--jsonl", "/usr/bin/cpuctl"}, 2, "", "ulmik-helperctl: check --jsonl takes no PATH"},
      {{"-x", "/usr/bin/cpuctl"}, 2, "", "ulmik-helperctl: check: unknown option -x"},
  };
  for (const auto& c : cases) {
    const Outcome run = check(c.words);
    EXPECT_EQ(run.status, c.status) << ::testing::PrintToString(c.words);
    EXPECT_EQ(run.out, c.out) << ::testing::PrintToString(c.words);
    EXPECT_TRUE(run.err.starts_with(c.errStart)) << run.err;
  }
  // A request for help is not a usage error: it returns 0 and its text goes to out.
  const Outcome help = check({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--explain"), std::string::npos);
}

// The status stays 0 although the second line is refused and the third is not JSON, because each
// verdict is given in the output line instead.
TEST(CheckMain, JsonLinesCarryTheReasonOnlyWhenAsked) {
  // The line breaks stand in ordinary literals between the raw ones, since `\n` inside a raw
  // string would be a backslash and an n.
  const std::string input = R"({"path": "/usr/bin/cpuctl", "arguments": ["list"]})"
                            "\n"
                            R"({"path": "/usr/bin/cpuctl", "arguments": ["offline", "1024"]})"
                            "\n"
                            "x\n";
  const Outcome plain = check({"--jsonl"}, input);
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "{\"allowed\": true}\n{\"allowed\": false}\n{\"error\": \"expected a JSON object\"}\n");
  // The same input runs again, so the added "explain" member can only come from the option. The
  // error line is identical in both runs.
  const Outcome explained = check({"--jsonl", "--explain"}, input);
  EXPECT_EQ(explained.status, 0);
  EXPECT_EQ(explained.out,
            "{\"allowed\": true, \"explain\": \"/usr/bin/cpuctl list\"}\n"
            "{\"allowed\": false, \"explain\": \"argument 2 `1024`: not a processor number below 1024\"}\n"
            "{\"error\": \"expected a JSON object\"}\n");
}

// Each line reuses the memory of the one before: a shorter line after a
// longer one must not keep the longer one's words.
TEST(ReusableRequest, EachLineGivesExactlyItsOwnRequest) {
  // The order matters: five arguments are followed by one, then by none, so leftover words would
  // show. The fifth line fails at its second argument, after a good path and a good word, and the
  // sixth must still give just `offline` and `2`.
  const std::string lines[] = {
      R"({"path": "/usr/sbin/diskutil", "arguments": ["apfs", "unlockVolume", "disk3s2", "-user", "disk"]})",
      R"({"path": "/usr/bin/cpuctl", "arguments": ["list"]})",
      R"({"arguments": [], "path": "/x"})",
      R"({"path": "/y", "arguments": ["a", "b"], "other": {"k": ["long skipped text of more than sixteen bytes"]}})",
      R"({"path": "/z", "arguments": ["a", 1]})",
      R"({"path": "/usr/bin/cpuctl", "arguments": ["offline", "2"]})",
  };
  // Both objects must be declared outside the loop; made anew for each line, they would have no
  // earlier content to leak.
  ReusableRequest request;
  std::string error;
  for (const std::string& line : lines) {
    // The parser that returns a new result for each line serves as the yardstick for the reusing
    // one.
    const auto fresh = parsePolicyRequest(line);
    const bool parsed = parsePolicyRequestInto(line, request, error);
    // This has to be an assertion that stops the test, because std::get below throws when the
    // variant holds the other type.
    ASSERT_EQ(parsed, std::holds_alternative<PolicyRequest>(fresh)) << line;
    if (parsed) {
      const auto& expected = std::get<PolicyRequest>(fresh);
      EXPECT_EQ(request.path, expected.path);
      EXPECT_EQ(Words(request.arguments().begin(), request.arguments().end()), expected.arguments) << line;
    } else {
      EXPECT_EQ(error, std::get<RequestError>(fresh).message);
    }
  }
}

TEST(Rules, ListTheToolsAndEveryVerbOfTheTables) {
  std::ostringstream out;
  std::ostringstream err;
  ASSERT_EQ(rulesMain({}, out, err), 0);
  const std::string listing = out.str();
  for (const std::string line : {
           "  /usr/bin/cpuctl  (also as /private/usr/bin/cpuctl)\n",
           "  /bin/sh  with exactly: -c SCRIPT\n",
           "  offline <processor>\n",
           "  eraseDisk -noEFI <erase-format> <volume-name> <scheme> <whole-disk>\n",
           "  partitionDisk <whole-disk> <count> <scheme> then as many times as <count> (argument 3) says: <format> "
           "<partition-name> <size>\n",
           "  apfs unlockVolume <slice> [OPTION...]\n",
           "      after -recoverykeychain: no -user, -stdinpassphrase\n",
           "  <processor>       a processor number below 1024\n",
       }) {
    EXPECT_NE(listing.find(line), std::string::npos) << line;
  }
  // Every verb (and sub-verb) of the tables the policy walks has a line.
  std::set<std::string> missing;
  // The lambda receives itself as `self` because it cannot name itself in its own body, and the
  // recursive call needs the return type spelled out.
  const auto walk = [&](const auto& self, std::span<const verbs::CommandTable> tables) -> void {
    for (const verbs::CommandTable table : tables) {
      for (const verbs::Command& row : table()) {
        // A row that leads to sub-commands is not looked up itself; the walk goes on into its
        // tables.
        if (row.tail.kind == verbs::Tail::Kind::subCommand) {
          // The delimiters on both sides keep a longer word from standing in for a verb:
          // `eraseDisk` would not satisfy a search for `erase`.
          self(self, row.tail.tables);
        } else if (listing.find(std::string(" ").append(row.verb).append(" ")) == std::string::npos &&
                   listing.find(std::string(" ").append(row.verb).append("\n")) == std::string::npos) {
          missing.emplace(row.verb);
        }
      }
    }
  };
  for (const verbs::Tool& tool : verbs::toolTable()) {
    walk(walk, tool.tables);
  }
  // Missing verbs are gathered first, so one failure names them all, sorted and without repeats.
  EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
  // Every <field> used has its line in the legend.
  for (std::size_t at = listing.find('<'); at != std::string::npos; at = listing.find('<', at + 1)) {
    // The +1 keeps the closing bracket: with `<` at 10 and `>` at 17 the length is 8, which is
    // `<format>`.
    const std::string field = listing.substr(at, listing.find('>', at) - at + 1);
    if (field.size() > 2 && field.find_first_not_of("<abcdefghijklmnopqrstuvwxyz->") == std::string::npos) {
      // A legend line has the field directly after its two-space indent. A use such as `  offline
      // <processor>` has the verb there and does not match.
      EXPECT_NE(listing.find("\n  " + field + " "), std::string::npos) << field;
    }
  }
  EXPECT_EQ(rulesMain({"extra"}, out, err), 2);
}

}  // namespace
}  // namespace ulmik::tools
