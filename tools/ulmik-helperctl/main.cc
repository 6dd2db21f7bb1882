// ulmik-helperctl: the operator's tool. `ping` and `run` go through
// libulmik-client, which starts the setgid ulmik-helper-client for them, so
// this tool holds no privilege. `check` and `rules` answer locally, in the
// policy program this tool execs (sub_programs.h): the policy's libraries
// would otherwise be loaded by every run.
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "ulmik-helperctl/exit_status.h"
#include "ulmik-helperctl/helper_commands.h"
#include "ulmik-helperctl/sub_programs.h"

namespace {

constexpr const char* usage =
    "usage: ulmik-helperctl ping [--client CLIENT]\n"
    "       ulmik-helperctl run [--no-ask-password] [--input FILE|-] [--client CLIENT] [--] PATH [ARG...]\n"
    "       ulmik-helperctl check [--explain] [--] PATH [ARG...]\n"
    "       ulmik-helperctl check --jsonl [--explain]\n"
    "       ulmik-helperctl rules\n"
    "       ulmik-helperctl --help | --version\n"
    "  ping    ask the helper whether it answers\n"
    "  run     run a tool through the helper (run --help for more)\n"
    "  check   whether the command policy allows a request, locally, without the helper (check --help)\n"
    "  rules   what the command policy allows (rules --help)\n";

int dispatch(const std::vector<std::string>& words) {
  if (words.empty()) {
    std::cerr << "ulmik-helperctl: needs a command\n" << usage;
    return ulmik::tools::exitUsage;
  }
  const std::string& command = words.front();
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  if (command == "--help" || command == "-h") {
    std::cout << usage << ulmik::tools::exitStatusTable;
    return ulmik::tools::exitOk;
  }
  if (command == "--version") {
    std::cout << "ulmik-helperctl " << ULMIK_VERSION << "\n";
    return ulmik::tools::exitOk;
  }
  if (command == "ping") {
    return ulmik::tools::pingMain(rest, std::cout, std::cerr);
  }
  if (command == "run") {
    return ulmik::tools::runMain(rest, std::cout, std::cerr);
  }
  if (command == "check" || command == "rules") {
    return ulmik::tools::execPolicyProgram(words, std::cerr);
  }
  std::cerr << "ulmik-helperctl: unknown command " << command << "\n" << usage;
  return ulmik::tools::exitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  try {
    return dispatch(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "ulmik-helperctl: " << e.what() << "\n";
    return ulmik::tools::exitFailure;
  }
}
