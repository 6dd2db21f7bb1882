// What `ulmik-helperctl run` says after a refusal, from the policy program:
// the local policy's reason for policy_denied (the reply carries none), the
// full paths of a bare tool name, the action a not_authorized request was
// refused, and nothing for a marker the policy has nothing to add to.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "build/build_settings.h"
#include "ulmik-helperctl/refusal_command.h"

namespace ulmik::tools {
namespace {

using Words = std::vector<std::string>;

constexpr const char* denied = "policy_denied: refused by the helper's command policy";
std::string refusedAction(const std::string& kind) {
  return "not_authorized: not authorized by the system's polkit policy for " + std::string(build::helperIdentifier) +
         "." + kind +
         " (or the authority could not be asked); an administrator can change that with polkit rules in "
         "/etc/polkit-1/rules.d";
}

constexpr const char* notAuthorizedTail =
    " (or the authority could not be asked); an administrator can change that with polkit rules in "
    "/etc/polkit-1/rules.d";

TEST(RefusalLines, EachMarkerAndRequest) {
  const struct {
    std::string marker;
    std::string path;
    Words arguments;
    Words lines;
  } cases[] = {
      {"policy_denied",
       "/usr/bin/cpuctl",
       {"offline", "-1"},
       {denied, "the local command policy says: argument 2 `-1`: not a processor number below 1024"}},
      {"policy_denied",
       "cpuctl",
       {"list"},
       {denied,
        "the local command policy says: path `cpuctl`: not one of the tools (/usr/bin/cpuctl, /usr/sbin/diskutil, "
        "/bin/sh); read as `/cpuctl` (relative paths are read from /)",
        "did you mean /usr/bin/cpuctl?"}},
      {"policy_denied",
       "sh",
       {"-c", "/usr/bin/cpuctl list"},
       {denied,
        "the local command policy says: path `sh`: not one of the tools (/usr/bin/cpuctl, /usr/sbin/diskutil, "
        "/bin/sh); read as `/sh` (relative paths are read from /)",
        "did you mean /bin/sh?"}},
      // A name no tool has, and a relative path with a directory: no guess.
      {"policy_denied",
       "env",
       {},
       {denied,
        "the local command policy says: path `env`: not one of the tools (/usr/bin/cpuctl, /usr/sbin/diskutil, "
        "/bin/sh); read as `/env` (relative paths are read from /)"}},
      {"policy_denied",
       "bin/cpuctl",
       {"list"},
       {denied,
        "the local command policy says: path `bin/cpuctl`: not one of the tools (/usr/bin/cpuctl, "
        "/usr/sbin/diskutil, /bin/sh); read as `/bin/cpuctl` (relative paths are read from /)"}},
      // Refused by the helper, allowed here: the two policies differ.
      {"policy_denied",
       "/usr/bin/cpuctl",
       {"list"},
       {denied,
        "the local command policy allows this request (/usr/bin/cpuctl list); the helper's policy differs from "
        "this one"}},
      {"not_authorized",
       "/usr/sbin/diskutil",
       {"eraseDisk", "APFS", "Data", "GPT", "disk9"},
       {refusedAction("disk-erase")}},
      // Relative to the helper's directory, whatever this process's is.
      {"not_authorized", "usr/bin/cpuctl", {"offline", "3"}, {refusedAction("cpu-change")}},
      {"not_authorized",
       "/usr/bin/env",
       {},
       {std::string("not_authorized: not authorized by the system's polkit policy for this kind of action") +
        notAuthorizedTail}},
      {"helper_timeout", "/usr/bin/cpuctl", {"list"}, {}},
      {"executable_not_found", "cpuctl", {"list"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusalLines(c.marker, c.path, c.arguments), c.lines) << c.marker << " " << c.path;
  }
}

TEST(RefusalMain, WordsAndUsage) {
  const struct {
    Words words;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"helper_timeout", "--", "/usr/bin/cpuctl", "list"}, 0, "", ""},
      {{"not_authorized", "--", "/usr/bin/env"},
       0,
       std::string("not_authorized: not authorized by the system's polkit policy for this kind of action") +
           notAuthorizedTail + "\n",
       ""},
      // Without "--" the path follows the marker; a "--" after it is the tool's.
      {{"policy_denied", "env", "--"},
       0,
       std::string(denied) +
           "\nthe local command policy says: path `env`: not one of the tools (/usr/bin/cpuctl, /usr/sbin/diskutil, "
           "/bin/sh); read as `/env` (relative paths are read from /)\n",
       ""},
      {{}, 2, "", "ulmik-helperctl-policy: refusal needs a MARKER and a PATH\n"},
      {{"policy_denied"}, 2, "", "ulmik-helperctl-policy: refusal needs a PATH\n"},
      {{"policy_denied", "--"}, 2, "", "ulmik-helperctl-policy: refusal needs a PATH\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(refusalMain(c.words, out, err), c.status) << testing::PrintToString(c.words);
    EXPECT_EQ(out.str(), c.out) << testing::PrintToString(c.words);
    EXPECT_EQ(err.str(), c.err) << testing::PrintToString(c.words);
  }
}

}  // namespace
}  // namespace ulmik::tools
