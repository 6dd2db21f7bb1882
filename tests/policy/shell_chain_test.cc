/*
 * Pins down which argument lists the policy lets through to /bin/sh: exactly "-c" and one script,
 * in which "&&" joins at least two permitted cpuctl commands. Two tests hand rows of arguments and
 * expected verdicts to expectVerdicts; the third calls isShellChainAllowed directly on scripts it
 * assembles. The tests share no state, so a row can be added or moved freely.
 */
#include "policy/shell_chain.h"

#include <gtest/gtest.h>

#include "verdict_table.h"

namespace ulmik::policy {
namespace {

using testing::expectVerdicts;

// Empty pieces between separators are dropped, so "list && && list" and a leading or trailing "&&"
// pass while two real commands remain. Spaces and tabs may surround a command and part the words
// after its first.
TEST(ShellChain, AcceptsChainsOfAllowedCpuctlCommands) {
  expectVerdicts("/bin/sh",
                 {
                     {{"-c", "/usr/bin/cpuctl offline 2 && /usr/bin/cpuctl offline 3"}, true},
                     {{"-c", "/usr/bin/cpuctl list&&/usr/bin/cpuctl list"}, true},
                     {{"-c", "  /usr/bin/cpuctl list  &&\t/usr/bin/cpuctl online 0 \t"}, true},
                     {{"-c", "/usr/bin/cpuctl  offline   2 && /usr/bin/cpuctl list"}, true},
                     {{"-c", "/usr/bin/cpuctl offline\t2 && /usr/bin/cpuctl list"}, true},
                     {{"-c", "/usr/bin/cpuctl list && /usr/bin/cpuctl list && /usr/bin/cpuctl offline 1023"}, true},
                     {{"-c", "/usr/bin/cpuctl list && && /usr/bin/cpuctl list"}, true},
                     {{"-c", "&& /usr/bin/cpuctl list && /usr/bin/cpuctl list &&"}, true},
                 });
}

// Dropped pieces do not count towards the two commands: "list &&" leaves one and " && \t&& " none.
// Processor 1023 passes above, 1024 does not here. A tab is refused directly after the cpuctl
// path, though accepted between "offline" and its number.
TEST(ShellChain, RefusesOtherShapes) {
  expectVerdicts("/bin/sh",
                 {
                     {{"-c", "/usr/bin/cpuctl offline 2 && /usr/bin/cpuctl online 1024"}, false},
                     {{"-c", "/usr/bin/cpuctl list"}, false},
                     {{"-c", "/usr/bin/cpuctl list &&"}, false},
                     {{"-c", " && \t&& "}, false},
                     {{"-c", ""}, false},
                     {{"-c", "/usr/bin/cpuctl list && /usr/bin/cpuctl list", "x"}, false},
                     {{"-c"}, false},
                     {{}, false},
                     {{"-C", "/usr/bin/cpuctl list && /usr/bin/cpuctl list"}, false},
                     {{" -c", "/usr/bin/cpuctl list && /usr/bin/cpuctl list"}, false},
                     {{"-c ", "/usr/bin/cpuctl list && /usr/bin/cpuctl list"}, false},
                     // a lone "&" and the third "&" of "&&&"
                     {{"-c", "/usr/bin/cpuctl offline 2 & /usr/bin/cpuctl offline 3 && /usr/bin/cpuctl list"}, false},
                     {{"-c", "/usr/bin/cpuctl list &&& /usr/bin/cpuctl list"}, false},
                     // the prefix must stand literally
                     {{"-c", "/usr/bin/cpuctl\toffline 2 && /usr/bin/cpuctl list"}, false},
                     {{"-c", "\u00A0/usr/bin/cpuctl list && /usr/bin/cpuctl list"}, false},
                     {{"-c", "/usr/bin/cpuctl offline\u00A02 && /usr/bin/cpuctl list"}, false},
                     {{"-c", "cpuctl offline 2 && /usr/bin/cpuctl list"}, false},
                     {{"-c", "/usr/bin/../bin/cpuctl offline 2 && /usr/bin/cpuctl list"}, false},
                     {{"-c", "/usr/sbin/diskutil list && /usr/bin/cpuctl list"}, false},
                     {{"-c", "/usr/bin/cpuctl && /usr/bin/cpuctl list"}, false},
                     {{"-c", "/usr/bin/cpuctl  && /usr/bin/cpuctl list"}, false},
                     {{"-c", "/usr/bin/CPUCTL list && /usr/bin/cpuctl list"}, false},
                 });
}

TEST(ShellChain, RefusesEveryMetacharacterAnywhere) {
  const std::string valid = "/usr/bin/cpuctl list && /usr/bin/cpuctl list";
  for (const std::string metacharacter :
       {";", "|", "||", "`", "$", "\\", "\"", "'", "{", "}", "(", ")", "[", "]", "<", ">", "!", "~", "\n", "\r"}) {
    // Tries each entry before, after and inside the chain. The trailing "\n" matters: a trailing
    // space or tab is accepted, a newline is not.
    for (const std::string& script : {metacharacter + valid, valid + metacharacter,
                                      "/usr/bin/cpuctl li" + metacharacter + "st && /usr/bin/cpuctl list"}) {
      EXPECT_FALSE(isShellChainAllowed(std::vector<std::string>{"-c", script})) << script;
    }
  }
  // Characters that are not metacharacters reach the word rules, which refuse them.
  for (const std::string other : {"*", "?", "#", "="}) {
    // The character becomes a word of its own, so the last command reads "/usr/bin/cpuctl list *".
    EXPECT_FALSE(isShellChainAllowed(std::vector<std::string>{"-c", valid + " " + other})) << other;
  }
  // Control: the unaltered chain passes, so the refusals above come from what was added to it.
  EXPECT_TRUE(isShellChainAllowed(std::vector<std::string>{"-c", valid}));
}

}  // namespace
}  // namespace ulmik::policy
