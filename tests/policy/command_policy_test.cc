/*
 * Checks the verdict on a whole command: the path is brought to standard form and matched against
 * the tools and the shell, and then the arguments are judged by that program's own grammar.
 * Standardization is tested alone first; the later tests go through isCommandAllowed and
 * allowedExecutable and hold the two to the same answer. Nearly all calls pass the current
 * directory explicitly. The test that relies on the process directory changes it, so it saves the
 * old one beforehand and sets it back at its end.
 */
#include "policy/command_policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "policy/path_standardization.h"
#include "verdict_table.h"

namespace ulmik::policy {
namespace {

TEST(StandardizePath, IsLexicalAndAbsolute) {
  // The expected results depend on the text alone, not on which files exist. `../bin/cpuctl` in
  // `/usr/sbin` joins to `/usr/sbin/../bin/cpuctl`, and the `..` then removes `sbin`. A `..` at
  // the root stays there, a trailing slash is dropped, a trailing space is kept as part of the
  // name, and an empty path stays empty instead of becoming the directory.
  const struct {
    std::string path;
    std::string currentDirectory;
    std::string expected;
  } cases[] = {
      {"/usr/sbin/diskutil", "/", "/usr/sbin/diskutil"},
      {"/usr/sbin/../sbin/diskutil", "/", "/usr/sbin/diskutil"},
      {"/usr/./bin/cpuctl", "/", "/usr/bin/cpuctl"},
      {"//usr//bin//cpuctl", "/", "/usr/bin/cpuctl"},
      {"/usr/bin/cpuctl/", "/", "/usr/bin/cpuctl"},
      {"/../../usr/bin/cpuctl", "/", "/usr/bin/cpuctl"},
      {"usr/sbin/diskutil", "/", "/usr/sbin/diskutil"},
      {"../bin/cpuctl", "/usr/sbin", "/usr/bin/cpuctl"},
      {"cpuctl", "/usr/bin", "/usr/bin/cpuctl"},
      {"/", "/tmp", "/"},
      {"..", "/", "/"},
      {"/usr/bin/cpuctl ", "/", "/usr/bin/cpuctl "},
      {"", "/", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(standardizePath(c.path, c.currentDirectory), c.expected) << c.path << " in " << c.currentDirectory;
  }
}

TEST(CommandPolicy, AdmitsOnlyTheToolsAndTheShellByStandardizedPath) {
  // `list` fits only cpuctl and `verifyDisk` only diskutil among the rows below. A bad path paired
  // with `list` is therefore refused for its path, while the last two rows swap the arguments to
  // show that a good path is not enough.
  const std::vector<std::string> list = {"list"};
  const std::vector<std::string> verify = {"verifyDisk", "disk2"};
  // `/private` is dropped once and only as a whole component, so `/private/private/usr/bin/cpuctl`
  // and `/privateusr/bin/cpuctl` are refused. Letter case counts in the prefix and in the tool's
  // name.
  const struct {
    std::string path;
    // Points at one of the vectors above, which must outlive the table.
    const std::vector<std::string>* arguments;
    bool allowed;
  } cases[] = {
      {"/usr/bin/cpuctl", &list, true},
      {"/usr/sbin/diskutil", &verify, true},
      {"/usr/sbin/../sbin/diskutil", &verify, true},
      {"/usr/./bin/cpuctl", &list, true},
      {"//usr//bin//cpuctl", &list, true},
      {"/usr/bin/cpuctl/", &list, true},
      {"/private/usr/sbin/diskutil", &verify, true},
      {"/private/usr/bin/../bin/cpuctl", &list, true},
      {"usr/bin/cpuctl", &list, true},
      {"/private/private/usr/bin/cpuctl", &list, false},
      {"/privateusr/bin/cpuctl", &list, false},
      {"/PRIVATE/usr/bin/cpuctl", &list, false},
      {"/usr/bin/CPUCTL", &list, false},
      {"/usr/sbin/diskutil2", &verify, false},
      {"/bin/bash", &list, false},
      {"/usr/bin/env", &list, false},
      {"/sbin/shutdown", &list, false},
      {"/usr/bin/cpuctl ", &list, false},
      {" /usr/bin/cpuctl", &list, false},
      {"", &list, false},
      {"/usr/sbin/diskutil", &list, false},  // the tool's grammar still decides
      {"/usr/bin/cpuctl", &verify, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCommandAllowed(c.path, *c.arguments, "/"), c.allowed) << c.path;
  }
}

TEST(CommandPolicy, ShellOnlyByItsExactStandardizedPath) {
  // A chain the shell grammar accepts, so each refusal below is due to the path alone.
  const std::vector<std::string> chain = {"-c", "/usr/bin/cpuctl offline 2 && /usr/bin/cpuctl offline 3"};
  EXPECT_TRUE(isCommandAllowed("/bin/sh", chain, "/"));
  EXPECT_TRUE(isCommandAllowed("/bin/./sh", chain, "/"));
  EXPECT_TRUE(isCommandAllowed("sh", chain, "/bin"));
  // The `/private` prefix is dropped before a tool's path but not before the shell's.
  EXPECT_FALSE(isCommandAllowed("/private/bin/sh", chain, "/"));
  EXPECT_FALSE(isCommandAllowed("/bin/bash", chain, "/"));
  EXPECT_FALSE(isCommandAllowed("/usr/bin/sh", chain, "/"));
}

// The runner runs what allowedExecutable gives, so it must be the path the
// verdict was about, whatever route the request took to it.
TEST(CommandPolicy, AllowedExecutableIsThePathJudged) {
  const std::vector<std::string> list = {"list"};
  const std::vector<std::string> verify = {"verifyDisk", "disk2"};
  const std::vector<std::string> chain = {"-c", "/usr/bin/cpuctl offline 2 && /usr/bin/cpuctl offline 3"};
  const struct {
    std::string path;
    std::string currentDirectory;
    const std::vector<std::string>* arguments;
    // Empty when the command is refused. Otherwise it is the fixed path of the program, not the
    // spelling in the request: `cpuctl` in `/private/usr/bin` joins to `/private/usr/bin/cpuctl`
    // and yields cpuctlPath.
    std::optional<std::string_view> judged;
  } cases[] = {
      {"/usr/bin/cpuctl", "/", &list, cpuctlPath},
      {"../sbin/./diskutil", "/usr/bin", &verify, diskutilPath},
      {"/private/usr/bin/cpuctl", "/", &list, cpuctlPath},
      {"cpuctl", "/private/usr/bin", &list, cpuctlPath},
      {"/private/usr/sbin/../sbin/diskutil/", "/", &verify, diskutilPath},
      {"/bin/./sh", "/", &chain, shellPath},
      {"sh", "/bin", &chain, shellPath},
      {"/private/bin/sh", "/", &chain, std::nullopt},
      {"/usr/bin/cpuctl", "/", &verify, std::nullopt},
      {"/private/usr/bin/cpuctl", "/", &chain, std::nullopt},
      {"/bin/sh", "/", &list, std::nullopt},
      {"cpuctl", "/usr/sbin", &list, std::nullopt},
      {"", "/", &list, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowedExecutable(c.path, *c.arguments, c.currentDirectory), c.judged)
        << c.path << " in " << c.currentDirectory;
    // Ties the yes-or-no answer to the path that would be run, so neither function can accept a
    // command the other refuses.
    EXPECT_EQ(isCommandAllowed(c.path, *c.arguments, c.currentDirectory), c.judged.has_value()) << c.path;
  }
}

TEST(CommandPolicy, RelativePathsAreReadAgainstTheProcessDirectory) {
  const std::vector<std::string> list = {"list"};
  const std::filesystem::path saved = std::filesystem::current_path();
  // Without a directory argument the process's own is used, so the checks below mean nothing
  // unless this succeeds. From `/usr`, `bin/cpuctl` becomes `/usr/bin/cpuctl`, but
  // `usr/bin/cpuctl` becomes `/usr/usr/bin/cpuctl` and is refused.
  ASSERT_EQ(chdir("/usr"), 0);
  EXPECT_TRUE(isCommandAllowed("bin/cpuctl", list));
  EXPECT_FALSE(isCommandAllowed("usr/bin/cpuctl", list));
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_TRUE(isCommandAllowed("usr/bin/cpuctl", list));
  // The directory belongs to the whole process, so later tests would otherwise start from `/`.
  std::filesystem::current_path(saved);
}

// A text with NUL, or that is not UTF-8, cannot reach the child as the text
// that was judged.
TEST(CommandPolicy, RefusesTextsTheChildCannotReceiveUnchanged) {
  using namespace std::string_literals;
  const std::vector<std::string> list = {"list"};
  // The `s` suffix keeps the bytes after the NUL. A plain literal would end there and turn into
  // `/usr/bin/cpuctl`, which is accepted with `list`.
  EXPECT_FALSE(isCommandAllowed("/usr/bin/cpuctl\0/x"s, list, "/"));
  EXPECT_FALSE(isCommandAllowed("/usr/bin/cpuctl", std::vector<std::string>{"list\0"s}, "/"));
  EXPECT_FALSE(isCommandAllowed("/usr/sbin/diskutil", std::vector<std::string>{"verifyDisk", "disk2\0;rm"s}, "/"));
  // The byte FF occurs nowhere in UTF-8.
  EXPECT_FALSE(isCommandAllowed("/usr/sbin/diskutil",
                                std::vector<std::string>{"eraseVolume", "APFS", "Da\xFFta", "disk3s2"}, "/"));
  // ED A0 80 has the shape of a three-byte character but encodes the surrogate U+D800, which UTF-8
  // excludes. A check of lead and continuation bytes alone would let it through.
  EXPECT_FALSE(isCommandAllowed("/usr/sbin/diskutil",
                                std::vector<std::string>{"eraseVolume", "APFS", "Da\xED\xA0\x80ta", "disk3s2"}, "/"));
  // The same command with a well-formed `é` passes, which shows that the two refusals above come
  // from the bytes and not from the use of non-ASCII text.
  EXPECT_TRUE(isCommandAllowed("/usr/sbin/diskutil",
                               std::vector<std::string>{"eraseVolume", "APFS", "Da\u00E9ta", "disk3s2"}, "/"));
}

}  // namespace
}  // namespace ulmik::policy
