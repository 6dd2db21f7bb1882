// What an allowed request asks to do: its kind of action (from the row that
// matched) and the details an authentication dialog shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/command_policy.h"
#include "verbs/action_kind.h"
#include "verbs/tool_table.h"

namespace ulmik::policy {
namespace {

using verbs::ActionKind;

TEST(RequestedAction, EachAllowedRequestNamesItsKindToolVerbAndObject) {
  struct Case {
    std::string path;
    std::vector<std::string> arguments;
    ActionKind kind;
    std::string tool;
    std::string verb;
    std::string objectKey;
    std::string object;
  };
  const Case cases[] = {
      {"/usr/bin/cpuctl", {"list"}, ActionKind::cpuRead, "/usr/bin/cpuctl", "list", "", ""},
      {"/private/usr/bin/cpuctl",
       {"offline", "2"},
       ActionKind::cpuChange,
       "/usr/bin/cpuctl",
       "offline",
       "processor",
       "2"},
      {"/usr/sbin/diskutil",
       {"verifyDisk", "disk2"},
       ActionKind::diskRead,
       "/usr/sbin/diskutil",
       "verifyDisk",
       "device",
       "disk2"},
      {"/usr/sbin/diskutil",
       {"repairVolume", "/Volumes/Data"},
       ActionKind::diskRepair,
       "/usr/sbin/diskutil",
       "repairVolume",
       "device",
       "/Volumes/Data"},
      {"/usr/sbin/diskutil",
       {"resetUserPermissions", "/", "501"},
       ActionKind::diskRepair,
       "/usr/sbin/diskutil",
       "resetUserPermissions",
       "",
       ""},
      {"/usr/sbin/diskutil",
       {"resizeVolume", "disk3s2", "limits"},
       ActionKind::diskChange,
       "/usr/sbin/diskutil",
       "resizeVolume",
       "device",
       "disk3s2"},
      // The flag before the disk is not the object: the disk is.
      {"/usr/sbin/diskutil",
       {"eraseDisk", "-noEFI", "APFS", "Data", "GPT", "disk0"},
       ActionKind::diskErase,
       "/usr/sbin/diskutil",
       "eraseDisk",
       "device",
       "disk0"},
      // Every device it acts on: a merge destroys what lies between both.
      {"/usr/sbin/diskutil",
       {"mergePartitions", "APFS", "Data", "disk3s2", "disk3s4"},
       ActionKind::diskErase,
       "/usr/sbin/diskutil",
       "mergePartitions",
       "device",
       "disk3s2, disk3s4"},
      // Each object in the one spelling the tool reads it as, so that a rule
      // about disk0 or processor 0 holds for every spelling that reaches it.
      {"/usr/sbin/diskutil",
       {"eraseDisk", "APFS", "Data", "GPT", " disk0"},
       ActionKind::diskErase,
       "/usr/sbin/diskutil",
       "eraseDisk",
       "device",
       "disk0"},
      {"/usr/sbin/diskutil",
       {"eraseDisk", "APFS", "Data", "GPT", "\tdisk0\u00a0"},
       ActionKind::diskErase,
       "/usr/sbin/diskutil",
       "eraseDisk",
       "device",
       "disk0"},
      {"/usr/bin/cpuctl", {"offline", "+0"}, ActionKind::cpuChange, "/usr/bin/cpuctl", "offline", "processor", "0"},
      {"/usr/bin/cpuctl", {"offline", "007"}, ActionKind::cpuChange, "/usr/bin/cpuctl", "offline", "processor", "7"},
      {"/bin/sh",
       {"-c", "/usr/bin/cpuctl online 1 && /usr/bin/cpuctl offline +0"},
       ActionKind::cpuChange,
       "/bin/sh",
       "online && offline",
       "processor",
       "1, 0"},
      // A sub-verb's row decides, not "apfs".
      {"/usr/sbin/diskutil",
       {"apfs", "deleteVolume", "disk3s2"},
       ActionKind::diskErase,
       "/usr/sbin/diskutil",
       "apfs deleteVolume",
       "device",
       "disk3s2"},
      {"/usr/sbin/diskutil",
       {"apfs", "deleteContainer", "-force", "disk3s2"},
       ActionKind::diskErase,
       "/usr/sbin/diskutil",
       "apfs deleteContainer",
       "device",
       "disk3s2"},
      {"/usr/sbin/diskutil",
       {"apfs", "addVolume", "disk3", "APFS", "Data", "-group", "disk3s5"},
       ActionKind::diskChange,
       "/usr/sbin/diskutil",
       "apfs addVolume",
       "device",
       "disk3"},
      {"/usr/sbin/diskutil",
       {"apfs", "unlockVolume", "disk3s2", "-stdinpassphrase"},
       ActionKind::diskEncryption,
       "/usr/sbin/diskutil",
       "apfs unlockVolume",
       "device",
       "disk3s2"},
      {"/usr/sbin/diskutil",
       {"apfs", "changeVolumeRole", "disk3s2", "D"},
       ActionKind::diskChange,
       "/usr/sbin/diskutil",
       "apfs changeVolumeRole",
       "device",
       "disk3s2"},
      // A chain is of its strongest command's kind.
      {"/bin/sh",
       {"-c", "/usr/bin/cpuctl list && /usr/bin/cpuctl list"},
       ActionKind::cpuRead,
       "/bin/sh",
       "list && list",
       "",
       ""},
      {"/bin/sh",
       {"-c", "/usr/bin/cpuctl list && /usr/bin/cpuctl offline 3 && /usr/bin/cpuctl online 4"},
       ActionKind::cpuChange,
       "/bin/sh",
       "list && offline && online",
       "processor",
       "3, 4"},
  };
  for (const Case& c : cases) {
    const std::optional<AllowedRequest> allowed = allowedRequest(c.path, c.arguments, "/");
    ASSERT_TRUE(allowed) << c.path << " " << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(allowed->executable, allowedExecutable(c.path, c.arguments, "/"));
    const RequestedAction& a = allowed->action;
    EXPECT_EQ(verbs::actionKindId(a.kind), verbs::actionKindId(c.kind)) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(a.tool, c.tool);
    EXPECT_EQ(a.verb, c.verb);
    EXPECT_EQ(a.objectKey, c.objectKey) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(a.object, c.object) << ::testing::PrintToString(c.arguments);
    // The explanation names the same action.
    EXPECT_EQ(explainCommand(c.path, c.arguments, "/").action.kind, a.kind);
  }
  EXPECT_FALSE(allowedRequest("/usr/bin/cpuctl", std::vector<std::string>{"offline", "1024"}, "/"));
  EXPECT_FALSE(allowedRequest("/bin/sh", std::vector<std::string>{"-c", "/usr/bin/cpuctl list"}, "/"));
}

// Every row a request can end on has a kind of its own (never missing, and
// "by sub-verb" only where a sub-verb follows).
TEST(RequestedAction, EveryRowOfTheTablesHasAKind) {
  const auto walk = [](const auto& self, std::span<const verbs::CommandTable> tables) -> void {
    for (const verbs::CommandTable table : tables) {
      for (const verbs::Command& row : table()) {
        if (row.tail.kind == verbs::Tail::Kind::subCommand) {
          EXPECT_EQ(row.kind, ActionKind::bySubVerb) << row.verb;
          self(self, row.tail.tables);
        } else {
          EXPECT_FALSE(verbs::actionKindId(row.kind).empty()) << row.verb;
        }
      }
    }
  };
  for (const verbs::Tool& tool : verbs::toolTable()) {
    walk(walk, tool.tables);
  }
}

}  // namespace
}  // namespace ulmik::policy
