// The reasons the policy's walk gives: where a request fails (the path, an
// argument, a missing argument, a command of a shell chain) and what was
// expected there; for an allowed request, what accepted it. Each row is one
// kind of refusal; the recorded corpora check that every refusal has such a
// reason and that explaining never changes a verdict.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/command_policy.h"
#include "policy/refusal_text.h"
#include "verdict_table.h"

namespace ulmik::policy {
namespace {

using testing::describe;
using Words = std::vector<std::string>;

const std::string diskutil = "/usr/sbin/diskutil";
const std::string cpuctl = "/usr/bin/cpuctl";

// `text` is `pattern`, where each "..." stands for any text.
bool matchesWithGaps(const std::string& text, const std::string& pattern) {
  std::size_t at = 0;
  std::size_t from = 0;
  while (true) {
    const std::size_t dots = pattern.find("...", from);
    const std::string piece = pattern.substr(from, dots == std::string::npos ? std::string::npos : dots - from);
    if (dots == std::string::npos) {
      return text.size() >= at + piece.size() && text.compare(text.size() - piece.size(), piece.size(), piece) == 0 &&
             (from == 0 ? text == piece : true);
    }
    const std::size_t found = text.find(piece, at);
    if (found == std::string::npos || (from == 0 && found != 0)) {
      return false;
    }
    at = found + piece.size();
    from = dots + 3;
  }
}

TEST(Explain, NamesThePlaceAndWhatWasExpected) {
  using namespace std::string_literals;
  const struct {
    std::string path;
    Words arguments;
    std::string reason;  // the whole reason, or its beginning when it ends in "..."
  } cases[] = {
      {diskutil,
       {"apfs", "unlockVolume", "disk3s2x", "-user", "disk"},
       "argument 3 `disk3s2x`: not a slice identifier such as disk3s2 or disk3s2s1"},
      {cpuctl, {"offline"}, "missing argument 2: a processor number below 1024"},
      {cpuctl, {"offline", "3", "4"}, "argument 3 `4`: unexpected: nothing may follow argument 2"},
      {cpuctl, {}, "missing argument 1: a verb: list, offline, online"},
      {cpuctl, {"status"}, "argument 1 `status`: not a verb here; the verbs are list, offline, online"},
      {diskutil, {"apfs", "frob"}, "argument 2 `frob`: not a verb here; the verbs are createContainer, addVolume, ..."},
      // Of two rows of one verb, the one the request resembles most speaks
      // (the next test holds those choices).
      {diskutil,
       {"eraseDisk", "JHFS+", "Untitled", "GPT", "disk2x"},
       "argument 5 `disk2x`: not a whole-disk identifier such as disk2"},
      {diskutil, {"apfs", "eraseVolume", "disk3s2", "-nom", "Data"}, "argument 4 `-nom`: expected `-name`"},
      {diskutil,
       {"eraseDisk", "MS-DOS FAT32", "a/b", "GPT", "disk2"},
       "argument 3 `a/b`: not a volume name its format allows ..."},
      {diskutil,
       {"apfs", "unlockVolume", "disk3s2", "-passphrase", "x"},
       "argument 4 `-passphrase`: not an option here; the options are -user, -recoverykeychain, ..."},
      {diskutil,
       {"apfs", "unlockVolume", "disk3s2", "-recoverykeychain", "/k", "-user", "disk"},
       "argument 6 `-user`: not allowed after `-recoverykeychain`"},
      {diskutil,
       {"apfs", "addVolume", "disk3", "APFS", "Data", "-role"},
       "missing argument 7: empty, 0, or role letters in capitals (BRVITSDEXHCY) (the value of `-role`)"},
      {diskutil,
       {"apfs", "addVolume", "disk3", "APFS", "Data", "-quota", "lots"},
       "argument 7 `lots`: not a size such as 10g, ..."},
      {diskutil,
       {"partitionDisk", "disk2", "2", "GPT", "JHFS+", "A", "10G"},
       "missing argument 8: a partition format: ... (argument 3 asks for 2 × 3 arguments)"},
      {diskutil,
       {"partitionDisk", "disk2", "1", "GPT", "JHFS+", "A", "10G", "APFS"},
       "argument 8 `APFS`: unexpected (argument 3 asks for 1 × 3 arguments)"},
      {diskutil, {"resizeVolume", "disk3s2", "50G", "JHFS+", "X"}, "missing argument 6: a size such as 10g, ..."},
      {diskutil,
       {"resizeVolume", "disk3s2", "50G", "JHFS+", "a/b", "1G"},
       "argument 5 `a/b`: not a partition name: ... (judged with `JHFS+`, argument 4)"},
      {"/usr/bin/env",
       {"list"},
       "path `/usr/bin/env`: not one of the tools (/usr/bin/cpuctl, /usr/sbin/diskutil, /bin/sh)"},
      {"usr/bin/../bin/env", {}, "path `usr/bin/../bin/env`: not one of the tools (...); read as `/usr/bin/env`"},
      {"/private/bin/sh",
       {"-c", "/usr/bin/cpuctl list && /usr/bin/cpuctl list"},
       "path `/private/bin/sh`: not one of the tools (...); `/private` is taken only before a tool's own path"},
      {"", {"list"}, "path ``: not one of the tools (...); the path is empty"},
      {"/usr/bin/cpuctl\0x"s,
       {"list"},
       "path `/usr/bin/cpuctl\\x00x`: contains a NUL byte, which cannot reach the tool"},
      {cpuctl, {"li\xFFst"}, "argument 1 `li\\xffst`: not well-formed UTF-8, which cannot reach the tool unchanged"},
      {diskutil, {"verifyDisk", "disk2\x01\x7f"}, "argument 2 `disk2\\x01\\x7f`: not a whole-disk identifier ..."},
      {"/bin/sh",
       {"-c", "/usr/bin/cpuctl list; /usr/bin/cpuctl list"},
       "argument 2, byte 21: `;` is not allowed in a shell chain: use `&&`"},
      {"/bin/sh", {"-c", "/usr/bin/cpuctl list\n/usr/bin/cpuctl list"}, "argument 2, byte 21: a line break is not ..."},
      {"/bin/sh",
       {"-c", "/usr/bin/cpuctl $(id) && /usr/bin/cpuctl list"},
       "argument 2, byte 17: `$` is not allowed in a shell chain"},
      {"/bin/sh",
       {"-c", "/usr/bin/cpuctl list && /usr/bin/cpuctl offline 1024"},
       "argument 2, command 2 `/usr/bin/cpuctl offline 1024`: word 2 `1024`: not a processor number below 1024"},
      {"/bin/sh",
       {"-c", "/usr/bin/cpuctl list && /usr/bin/cpuctl offline"},
       "argument 2, command 2 `/usr/bin/cpuctl offline`: missing word 2: a processor number below 1024"},
      {"/bin/sh",
       {"-c", "/usr/bin/cpuctl list && cpuctl list"},
       "argument 2, command 2 `cpuctl list`: must begin with `/usr/bin/cpuctl ` (and a space)"},
      {"/bin/sh",
       {"-c", "/usr/bin/cpuctl list & /usr/bin/cpuctl list"},
       "argument 2 `/usr/bin/cpuctl list & /usr/bin/cpuctl list`: a shell chain needs at least two cpuctl commands "
       "joined by `&&`; it has 1 (a lone `&` does not join them)"},
      {"/bin/sh",
       {"-c", "/usr/bin/cpuctl list &&& /usr/bin/cpuctl list"},
       "argument 2, command 2 `& /usr/bin/cpuctl list`: a lone `&` is not allowed in a shell chain: use `&&`"},
      {"/bin/sh",
       {"-e", "x"},
       "argument 1 `-e`: the shell runs only `-c` and a chain of cpuctl commands joined by `&&`"},
      {"/bin/sh", {"-c"}, "missing argument 2: a chain of cpuctl commands joined by `&&`"},
      {"/bin/sh", {"-c", "x", "y"}, "argument 3 `y`: unexpected: the shell runs only ..."},
  };
  for (const auto& c : cases) {
    const ExplainedVerdict verdict = explainCommand(c.path, c.arguments, "/");
    EXPECT_FALSE(verdict.executable) << c.path << " " << describe(c.arguments);
    EXPECT_TRUE(matchesWithGaps(verdict.reason, c.reason))
        << c.path << " " << describe(c.arguments) << "\n  gave   " << verdict.reason << "\n  wanted " << c.reason;
  }
}

// Among the rows of one verb, the row the request resembles most gives the
// reason: its fixed words first (a misplaced flag names the flagged row),
// then a row as long as the request, then the row matched furthest. Every
// family of verbs with several rows has a row here, compared exactly.
TEST(Explain, AmongRowsOfOneVerbTheOneMostAlikeSpeaks) {
  const struct {
    std::string path;
    Words arguments;
    std::string reason;
  } cases[] = {
      // The flag stands first in its row, not as the name.
      {diskutil, {"eraseDisk", "JHFS+", "-noEFI", "Untitled", "GPT", "disk2"}, "argument 2 `JHFS+`: expected `-noEFI`"},
      {diskutil,
       {"eraseDisk", "-noEFI", "JHFS+", "Untitled", "GPT"},
       "missing argument 6: a whole-disk identifier such as disk2"},
      // Without the flag, the plain row, although the flagged one is as long.
      {diskutil,
       {"eraseDisk", "JHFS+", "Untitled", "GPT", "disk2", "disk3"},
       "argument 6 `disk3`: unexpected: nothing may follow argument 5"},
      {diskutil,
       {"partitionDisk", "disk2", "-noEFI", "1", "GPT", "JHFS+", "A", "10G"},
       "argument 2 `disk2`: expected `-noEFI`"},
      {diskutil,
       {"partitionDisk", "-noEFI", "disk2", "2", "GPT", "JHFS+", "A", "10G"},
       "missing argument 9: a partition format: a file system such as JHFS+ or APFS, `Free Space` or `free` "
       "(argument 4 asks for 2 × 3 arguments)"},
      {diskutil,
       {"mergePartitions", "JHFS+", "Merged", "disk2s2", "disk2s3", "force"},
       "argument 2 `JHFS+`: expected `force`"},
      // Furthest, then first in the table.
      {diskutil,
       {"resizeVolume", "disk3s2", "limits", "JHFS+", "A", "1G"},
       "argument 4 `JHFS+`: unexpected: nothing may follow argument 3"},
      {diskutil, {"resizeVolume", "disk3s2", "lmits", "JHFS+"}, "argument 3 `lmits`: not `limits` or `mapsize`"},
      // As long as the form with a format, a name and the size 0, which
      // takes no free-space word.
      {diskutil,
       {"apfs", "deleteContainer", "disk3", "free", "Old", "0"},
       "argument 4 `free`: not a partition format other than `Free Space` and `free`"},
      {diskutil,
       {"apfs", "deleteContainer", "disk3", "APFS", "Old", "0", "extra"},
       "argument 7 `extra`: unexpected: nothing may follow argument 6"},
      // `-force` out of place: a form of its own, as long as the request.
      {diskutil, {"apfs", "deleteContainer", "disk3s2", "-force", "Old"}, "argument 3 `disk3s2`: expected `-force`"},
      {diskutil,
       {"apfs", "deleteContainer", "-force", "disk3", "Old"},
       "argument 4 `disk3`: not a slice identifier such as disk3s2 or disk3s2s1"},
      // Nothing given: a form that needs no `-force`.
      {diskutil,
       {"apfs", "deleteContainer"},
       "missing argument 3: a device identifier such as disk2, disk3s2 or disk3s2s1"},
      {diskutil,
       {"apfs", "resizeContainer", "disk3", "limits", "JHFS+", "A", "1G"},
       "argument 5 `JHFS+`: unexpected: nothing may follow argument 4"},
      // `-hint` or `-clear` names its row wherever it stands.
      {diskutil,
       {"apfs", "setPassphraseHint", "disk3s2", "-user", "disk", "-hint"},
       "missing argument 7: a passphrase hint of 1 to 255 characters on one line"},
      {diskutil,
       {"apfs", "setPassphraseHint", "disk3s2", "-user", "disk", "Hint", "-hint"},
       "argument 6 `Hint`: expected `-hint`"},
      {diskutil,
       {"apfs", "setPassphraseHint", "disk3s2", "-user", "disk", "-clear", "Hint"},
       "argument 7 `Hint`: unexpected: nothing may follow argument 6"},
      // One row per verb, alone or in a chain.
      {cpuctl, {"list", "3"}, "argument 2 `3`: unexpected: nothing may follow argument 1"},
      {"/bin/sh",
       {"-c", "/usr/bin/cpuctl list && /usr/bin/cpuctl online"},
       "argument 2, command 2 `/usr/bin/cpuctl online`: missing word 2: a processor number below 1024"},
  };
  for (const auto& c : cases) {
    const ExplainedVerdict verdict = explainCommand(c.path, c.arguments, "/");
    EXPECT_FALSE(verdict.executable) << c.path << " " << describe(c.arguments);
    EXPECT_FALSE(isCommandAllowed(c.path, c.arguments, "/")) << c.path << " " << describe(c.arguments);
    EXPECT_EQ(verdict.reason, c.reason) << c.path << " " << describe(c.arguments);
  }
}

TEST(Explain, AllowedRequestsNameWhatAcceptedThem) {
  const struct {
    std::string path;
    Words arguments;
    std::string reason;
  } cases[] = {
      {cpuctl, {"offline", "3"}, "/usr/bin/cpuctl offline"},
      {"/private/usr/sbin/../sbin/diskutil", {"verifyDisk", "disk2"}, "/usr/sbin/diskutil verifyDisk"},
      {diskutil,
       {"apfs", "unlockVolume", "disk3s2", "-user", "disk", "-stdinpassphrase"},
       "/usr/sbin/diskutil apfs unlockVolume"},
      {"/bin/sh",
       {"-c", "/usr/bin/cpuctl list && /usr/bin/cpuctl offline 3"},
       "/bin/sh -c, a chain of 2 cpuctl commands"},
  };
  for (const auto& c : cases) {
    const ExplainedVerdict verdict = explainCommand(c.path, c.arguments, "/");
    EXPECT_EQ(verdict.executable, allowedExecutable(c.path, c.arguments, "/"));
    EXPECT_TRUE(verdict.executable.has_value()) << verdict.reason;
    EXPECT_EQ(verdict.reason, c.reason);
  }
}

TEST(Explain, ShownTextsStayOnOneLineAndShort) {
  EXPECT_EQ(shown("disk2"), "`disk2`");
  EXPECT_EQ(shown("a\\b"), "`a\\\\b`");
  EXPECT_EQ(shown("caf\xC3\xA9"), "`caf\xC3\xA9`");
  EXPECT_EQ(shown("caf\xC3"), "`caf\\xc3`");
  const std::string longText = testing::repeated("\xC3\xA9", 40);
  const std::string cut = shown(longText);
  EXPECT_EQ(cut, std::string("`").append(testing::repeated("\xC3\xA9", 30)).append("...`"));
}

}  // namespace
}  // namespace ulmik::policy
