// cpuctl's command line: exactly the grammar the helper's policy accepts for
// /usr/bin/cpuctl (`list`, `offline N`, `online N`), plus `--help`.
#pragma once

#include <string>
#include <vector>

namespace ulmik::cpuctl {

enum ExitStatus : int {
  success = 0,
  failure = 1,  // the processors could not be read, or the change was refused
  usage = 2,    // the command line is not one of the forms above
};

inline constexpr const char* usageText =
    "usage: cpuctl list\n"
    "       cpuctl offline N\n"
    "       cpuctl online N\n"
    "       cpuctl --help\n"
    "  list: one line per present processor, \"N online\" or \"N offline\".\n"
    "  offline N, online N: N is a processor number below 1024.\n"
    "Exit status: 0 done, 1 failed (the reason on stderr), 2 usage error.\n";

struct Command {
  enum class Kind { help, list, offline, online, invalid };
  Kind kind = Kind::invalid;
  unsigned processor = 0;  // offline and online
  std::string problem;     // invalid: what is wrong, for the usage message
};

// The words after the program's name.
Command parseCommandLine(const std::vector<std::string>& words);

}  // namespace ulmik::cpuctl
