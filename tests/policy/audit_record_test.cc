// What the audit trail may record of a refused request: the reason in its
// form that quotes nothing the client sent, and the fixed words of the
// grammar at their places. Each row hides a secret somewhere a client
// could put one; neither text may hold it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/command_policy.h"
#include "policy/fixed_words.h"

namespace ulmik::policy {
namespace {

using Words = std::vector<std::string>;

// The checks below search for `S3cret`, a piece of this text. Changing one without the other would
// let them pass without testing anything.
const std::string secret = "MyS3cretPass";

// Each request is judged twice over: explainCommand gives the value-free reason, and fixedWordsOf
// gives one word per argument, with `_` for whatever is not a grammar word at its place. In `apfs
// unlockVolume disk3s2 -user -nomount` the last word is the value of `-user`, so it becomes `_`
// although it is also an option's name.
TEST(AuditRecord, ARefusalIsRecordedWithoutAWordTheClientChose) {
  struct Case {
    const char* name;
    std::string path;
    Words arguments;
    std::string fixedWords;
    std::string reason;  // the value-free reason
  };
  const Case cases[] = {
      {"a passphrase option the grammar does not have",
       "/usr/sbin/diskutil",
       {"apfs", "unlockVolume", "disk3s2", "-passphrase", secret},
       "apfs unlockVolume _ _ _",
       "argument 4: not an option here; the options are -user, -recoverykeychain, -stdinpassphrase, -nomount, "
       "-verify, -systemreadwrite, -mountpoint"},
      {"the secret as a valued option's value that fails its rule",
       "/usr/sbin/diskutil",
       {"apfs", "unlockVolume", "disk3s2", "-user", secret},
       "apfs unlockVolume _ -user _",
       "argument 5: not `disk` or a UUID such as ... (the value of `-user`)"},
      {"an option word as a value stays a value",
       "/usr/sbin/diskutil",
       {"apfs", "unlockVolume", "disk3s2", "-user", "-nomount", secret},
       "apfs unlockVolume _ -user _ _",
       "argument 5: not `disk` or a UUID such as ... (the value of `-user`)"},
      {"the secret as the verb",
       "/usr/sbin/diskutil",
       {secret, "disk3s2"},
       "_ _",
       "argument 1: not a verb here; the verbs are ..."},
      {"the secret as a sub-verb",
       "/usr/sbin/diskutil",
       {"apfs", secret},
       "apfs _",
       "argument 2: not a verb here; the verbs are ..."},
      {"literal operands are fixed words",
       "/usr/sbin/diskutil",
       {"apfs", "encryptVolume", "disk3s2", "-user", "disk", secret},
       "apfs encryptVolume _ -user _ _",
       "argument 6: expected `-stdinpassphrase`"},
      {"the partner a paired rule was judged with is left out",
       "/usr/sbin/diskutil",
       {"eraseDisk", "JHFS+", secret + ":", "GPT", "disk0"},
       "eraseDisk _ _ _ _",
       "argument 3: not ..."},
      {"a count the runs do not match is left out",
       "/usr/sbin/diskutil",
       {"partitionDisk", "disk0", "7", "GPT", "APFS", secret, "R"},
       "partitionDisk _ _ _ _ _ _",
       "missing ..."},
      {"a NUL byte",
       "/usr/bin/cpuctl",
       {"offline", secret + std::string(1, '\0')},
       "offline _",
       "argument 2: contains a NUL byte, which cannot reach the tool"},
      {"a path that is no tool", "/usr/bin/" + secret, {secret}, "_", "path: not one of the tools (...)"},
      {"a shell chain",
       "/bin/sh",
       {"-c", "/usr/bin/cpuctl offline 1 && /usr/bin/cpuctl " + secret},
       "-c _",
       "argument 2, command 2: word 1: not a verb here; the verbs are list, offline, online"},
      {"a shell chain of one command",
       "/bin/sh",
       {"-c", "/usr/bin/cpuctl " + secret},
       "-c _",
       "argument 2: a shell chain needs at least two cpuctl commands joined by `&&`; it has 1"},
      {"the shell's first word", "/bin/sh", {secret}, "_", "argument 1: the shell runs only ..."},
  };
  for (const Case& c : cases) {
    // Quoting::none selects the value-free form. The directory is given as `/`, so the result does
    // not depend on where the test runs.
    const ExplainedVerdict verdict = explainCommand(c.path, c.arguments, "/", Quoting::none);
    // An accepted request would carry a text naming what accepted it, and the comparisons below
    // would mean nothing. A failure here ends the whole test, so later rows do not run.
    ASSERT_FALSE(verdict.executable) << c.name;
    // The walk gets the judged path rather than the requested one, since the path selects the
    // grammar whose words may be kept. Where the path is no tool, as in the `/usr/bin/` row, even
    // the first argument becomes `_`.
    const std::string words = fixedWordsOf(judgedPath(c.path, "/"), c.arguments);
    EXPECT_EQ(words, c.fixedWords) << c.name;
    // Only the text before the first `...` is compared: `argument 3: not ...` fixes the place and
    // the word `not` and leaves the rest open. Wording that must hold has to stand before the gap.
    const std::size_t gap = c.reason.find("...");
    if (gap == std::string::npos) {
      EXPECT_EQ(verdict.reason, c.reason) << c.name;
    } else {
      EXPECT_EQ(verdict.reason.substr(0, gap), c.reason.substr(0, gap)) << c.name << ": " << verdict.reason;
    }
    EXPECT_EQ(verdict.reason.find("S3cret"), std::string::npos) << c.name << ": " << verdict.reason;
    EXPECT_EQ(words.find("S3cret"), std::string::npos) << c.name;
    // The quoting form uses `judged with` to name a partner value and `asks for` to name a count,
    // as in `asks for 2 × 3 arguments`. Both repeat what the client sent, so the value-free form
    // must drop the whole phrase and not just the backquoted text.
    EXPECT_EQ(verdict.reason.find("judged with"), std::string::npos) << c.name;
    EXPECT_EQ(verdict.reason.find("asks for"), std::string::npos) << c.name;
    // The explanation `check` gives keeps quoting: only the log's form changes.
    const ExplainedVerdict quoted = explainCommand(c.path, c.arguments, "/");
    EXPECT_EQ(quoted.executable, verdict.executable) << c.name;
  }
}

TEST(AuditRecord, TheJudgedPathIsTheToolsOwnOrTheStandardForm) {
  struct Case {
    const char* path;
    const char* judged;
  };
  // The path is standardized first, and `/private` is dropped only if a tool's path remains:
  // `/private/usr/sbin/../sbin/diskutil` becomes `/private/usr/sbin/diskutil`, then
  // `/usr/sbin/diskutil`. A path that is no tool still comes back in standard form, so a result
  // here does not mean the path is admitted.
  const Case cases[] = {
      {"/usr/bin/cpuctl", "/usr/bin/cpuctl"},        {"/private/usr/bin/cpuctl", "/usr/bin/cpuctl"},
      {"/usr/bin/../bin/cpuctl", "/usr/bin/cpuctl"}, {"/private/usr/sbin/../sbin/diskutil", "/usr/sbin/diskutil"},
      {"usr/bin/cpuctl", "/usr/bin/cpuctl"},         {"/bin//sh", "/bin/sh"},
      {"/private/bin/sh", "/private/bin/sh"},  // "/private" is taken before a tool's path only
      {"/usr/local/bin/x/..", "/usr/local/bin"},     {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judgedPath(c.path, "/"), c.judged) << c.path;
  }
}

TEST(AuditRecord, AnAllowedRequestsWordsAreAllFixedOrValues) {
  // Not recorded this way (allowed requests keep their words), but the
  // walk must agree with the grammar where it accepts.
  EXPECT_EQ(fixedWordsOf("/usr/bin/cpuctl", Words{"offline", "2"}), "offline _");
  // `disk` is printed as `_` because it stands as the value of `-user`, while the option words
  // after it are kept.
  EXPECT_EQ(fixedWordsOf("/usr/sbin/diskutil",
                         Words{"apfs", "unlockVolume", "disk3s2", "-user", "disk", "-stdinpassphrase", "-nomount"}),
            "apfs unlockVolume _ -user _ -stdinpassphrase -nomount");
  // No arguments give an empty text rather than a single `_`, for a tool and for the shell alike.
  EXPECT_EQ(fixedWordsOf("/usr/sbin/diskutil", Words{}), "");
  EXPECT_EQ(fixedWordsOf("/bin/sh", Words{}), "");
}

}  // namespace
}  // namespace ulmik::policy
