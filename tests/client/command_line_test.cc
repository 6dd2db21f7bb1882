// The client's words, one row per command line: what request it becomes,
// or which usage error it gets.
#include "ulmik-helper-client/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ulmik::client {
namespace {

// A row of the accepted table. The words are borrowed pointers to string literals, which live as
// long as the program, while the expected values are std::string, so the checks compare text and
// not addresses.
struct Case {
  std::vector<const char*> words;
  Command command;
  // The FILE word as typed: "-" is expected back as "-", not turned into a stream or contents. An
  // empty optional means --input was not given, which differs from holding an empty string.
  std::optional<std::string> inputFile;
  // Empty for ping and help, but also for run with an empty PATH word, so an empty path does not
  // tell whether there was a PATH; command does.
  std::string path;
  std::vector<std::string> arguments;
};

struct ErrorCase {
  std::vector<const char*> words;
  // The full message, compared exactly: rewording it in the parser means changing the row too.
  std::string error;
};

// Labels a failure with its row. The brackets keep an empty word visible and show where each word
// ends: {"run", "", "a"} becomes "[run] [] [a] ", and an empty command line gives an empty string.
std::string describe(const std::vector<const char*>& words) {
  std::string text;
  for (const char* word : words) {
    text += std::string("[") + word + "] ";
  }
  return text;
}

TEST(ClientCommandLine, Requests) {
  const std::vector<Case> cases = {
      {{"ping"}, Command::ping, std::nullopt, "", {}},
      {{"run", "/usr/bin/cpuctl", "list"}, Command::run, std::nullopt, "/usr/bin/cpuctl", {"list"}},
      {{"run", "/usr/bin/cpuctl"}, Command::run, std::nullopt, "/usr/bin/cpuctl", {}},
      // Every word after PATH is the tool's, options and "--" included.
      {{"run", "/usr/sbin/diskutil", "apfs", "unlockVolume", "disk3s2", "-user", "disk", "-stdinpassphrase"},
       Command::run,
       std::nullopt,
       "/usr/sbin/diskutil",
       {"apfs", "unlockVolume", "disk3s2", "-user", "disk", "-stdinpassphrase"}},
      {{"run", "/bin/sh", "--input", "x", "--", "--help"},
       Command::run,
       std::nullopt,
       "/bin/sh",
       {"--input", "x", "--", "--help"}},
      {{"run", "--input", "pass", "/usr/sbin/diskutil", "a"}, Command::run, "pass", "/usr/sbin/diskutil", {"a"}},
      {{"run", "--input=pass", "/usr/sbin/diskutil"}, Command::run, "pass", "/usr/sbin/diskutil", {}},
      {{"run", "--input", "-", "--", "/usr/sbin/diskutil"}, Command::run, "-", "/usr/sbin/diskutil", {}},
      // After "--" the next word is PATH even when it looks like an option.
      {{"run", "--", "-x", "-y"}, Command::run, std::nullopt, "-x", {"-y"}},
      {{"run", "--", "--input", "f"}, Command::run, std::nullopt, "--input", {"f"}},
      {{"run", "-", "a"}, Command::run, std::nullopt, "-", {"a"}},
      {{"run", "", "a"}, Command::run, std::nullopt, "", {"a"}},
      {{"--help"}, Command::help, std::nullopt, "", {}},
      {{"ping", "-h"}, Command::help, std::nullopt, "", {}},
      {{"run", "--help", "/bin/x"}, Command::help, std::nullopt, "", {}},
  };
  for (const Case& c : cases) {
    const auto parsed = parseCommandLine(c.words);
    // ASSERT, not EXPECT, because the lines below dereference the optional. A rejected row
    // therefore ends the test here, printing the usage error, and the rows after it are not tried.
    ASSERT_TRUE(parsed.request.has_value()) << describe(c.words) << parsed.usageError;
    EXPECT_EQ(parsed.request->command, c.command) << describe(c.words);
    EXPECT_EQ(parsed.request->inputFile, c.inputFile) << describe(c.words);
    EXPECT_EQ(parsed.request->path, c.path) << describe(c.words);
    // Compares count and order as well as text, so a "--" swallowed after PATH or a word moved
    // ahead of another fails the row.
    EXPECT_EQ(parsed.request->arguments, c.arguments) << describe(c.words);
  }
}

TEST(ClientCommandLine, UsageErrors) {
  const std::vector<ErrorCase> cases = {
      {{}, "needs a command: ping or run"},
      {{"status"}, "unknown command status (ping or run)"},
      {{"ping", "extra"}, "ping takes no arguments"},
      {{"ping", "--"}, "ping takes no arguments"},
      {{"run"}, "run needs a PATH"},
      {{"run", "--"}, "run needs a PATH"},
      {{"run", "--input", "f"}, "run needs a PATH"},
      {{"run", "--input"}, "--input needs a FILE, or - for the standard input"},
      {{"run", "--input=", "/bin/x"}, "--input needs a FILE, or - for the standard input"},
      {{"run", "--input", "a", "--input", "b", "/bin/x"}, "--input is given twice"},
      // A mistyped option is not sent as the executable path.
      {{"run", "-x", "/bin/true"}, "unknown option -x (a PATH that begins with - goes after --)"},
      {{"run", "--inputs", "f", "/bin/true"}, "unknown option --inputs (a PATH that begins with - goes after --)"},
  };
  for (const ErrorCase& c : cases) {
    const auto parsed = parseCommandLine(c.words);
    // EXPECT is enough here: nothing below reads the request, so a failing row still has its
    // message checked and the loop goes on to the next.
    EXPECT_FALSE(parsed.request.has_value()) << describe(c.words);
    EXPECT_EQ(parsed.usageError, c.error) << describe(c.words);
  }
}

TEST(ClientCommandLine, FramedReplyOnlyAsTheFirstWord) {
  // The same word stands at both ends: the first is the client's flag, the last comes after PATH
  // and belongs to the tool.
  const std::vector<const char*> framed = {"--framed-reply", "run", "--input", "-", "--", "/bin/x", "--framed-reply"};
  const auto parsed = parseCommandLine(framed);
  ASSERT_TRUE(parsed.request.has_value()) << parsed.usageError;
  EXPECT_TRUE(parsed.request->framedReply);
  EXPECT_EQ(parsed.request->path, "/bin/x");
  // One element left means the leading word was consumed and the trailing one passed through
  // untouched.
  EXPECT_EQ(parsed.request->arguments, std::vector<std::string>{"--framed-reply"});
  // Without the word the flag is off, so a plain ping does not ask for a framed reply.
  EXPECT_FALSE(parseCommandLine(std::vector<const char*>{"ping"}).request->framedReply);
  // Anywhere else it is a word like any other: an unknown option or command.
  EXPECT_EQ(parseCommandLine(std::vector<const char*>{"run", "--framed-reply", "/bin/x"}).usageError,
            "unknown option --framed-reply (a PATH that begins with - goes after --)");
  // The first word is taken as the flag, and the second then stands where the command belongs,
  // hence "unknown command" here and "unknown option" after run.
  EXPECT_EQ(parseCommandLine(std::vector<const char*>{"--framed-reply", "--framed-reply", "ping"}).usageError,
            "unknown command --framed-reply (ping or run)");
  // Once the flag is consumed nothing is left, which gives the same error as an empty command
  // line.
  EXPECT_EQ(parseCommandLine(std::vector<const char*>{"--framed-reply"}).usageError, "needs a command: ping or run");
}

// --wait-stdin goes before the command, with or without --framed-reply in
// either order, each once; anywhere else it is a word like any other.
TEST(ClientCommandLine, WaitStdinBeforeTheCommand) {
  // Holds just the two leading flags; the command, path and arguments of these rows are not
  // compared in the loop.
  struct LeadingCase {
    std::vector<const char*> words;
    bool framed;
    bool wait;
  };
  // The rows cover neither flag, one flag, and both in each order. In the third row the trailing
  // --wait-stdin proves nothing about the flag, which the leading one already set.
  const std::vector<LeadingCase> accepted = {
      {{"ping"}, false, false},
      {{"--wait-stdin", "ping"}, false, true},
      {{"--framed-reply", "--wait-stdin", "run", "/bin/x", "--wait-stdin"}, true, true},
      {{"--wait-stdin", "--framed-reply", "run", "--input", "-", "/bin/x"}, true, true},
  };
  for (const LeadingCase& c : accepted) {
    const auto parsed = parseCommandLine(c.words);
    ASSERT_TRUE(parsed.request.has_value()) << describe(c.words) << ": " << parsed.usageError;
    EXPECT_EQ(parsed.request->framedReply, c.framed) << describe(c.words);
    EXPECT_EQ(parsed.request->waitStdin, c.wait) << describe(c.words);
  }
  // Shows what the table cannot: the leading word sets the flag and the one after PATH stays in
  // the tool's arguments.
  const auto tool = parseCommandLine(std::vector<const char*>{"--wait-stdin", "run", "/bin/x", "--wait-stdin"});
  EXPECT_EQ(tool.request->arguments, std::vector<std::string>{"--wait-stdin"});
  EXPECT_EQ(parseCommandLine(std::vector<const char*>{"run", "--wait-stdin", "/bin/x"}).usageError,
            "unknown option --wait-stdin (a PATH that begins with - goes after --)");
  // A repeat is not skipped as a duplicate: the second one is read as the command.
  EXPECT_EQ(parseCommandLine(std::vector<const char*>{"--wait-stdin", "--wait-stdin", "ping"}).usageError,
            "unknown command --wait-stdin (ping or run)");
  EXPECT_EQ(parseCommandLine(std::vector<const char*>{"--wait-stdin"}).usageError, "needs a command: ping or run");
}

}  // namespace
}  // namespace ulmik::client
