// ulmik-helperctl-policy: the commands of ulmik-helperctl that answer from
// the command policy, locally (check, rules), and what run says after a
// refusal (refusal). ulmik-helperctl execs it for them, so that its own run
// and ping load no more than the C library.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "ulmik-helperctl/check_command.h"
#include "ulmik-helperctl/refusal_command.h"
#include "ulmik-helperctl/rules_command.h"

namespace {

constexpr int exitUsage = 2;
constexpr int exitFailure = 255;

constexpr const char* usage =
    "usage: ulmik-helperctl-policy check [--explain] [--] PATH [ARG...]\n"
    "       ulmik-helperctl-policy check --jsonl [--explain]\n"
    "       ulmik-helperctl-policy rules\n"
    "       ulmik-helperctl-policy refusal MARKER [--] PATH [ARG...]\n"
    "       ulmik-helperctl-policy --help\n"
    "The commands of ulmik-helperctl that answer from the command policy; ulmik-helperctl\n"
    "runs this program for them (see ulmik-helperctl check --help, rules --help). refusal\n"
    "writes what ulmik-helperctl run says after a failure reply with MARKER.\n";

int dispatch(const std::vector<std::string>& words) {
  if (words.empty()) {
    std::cerr << "ulmik-helperctl-policy: needs a command\n" << usage;
    return exitUsage;
  }
  const std::string& command = words.front();
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  if (command == "--help" || command == "-h") {
    std::cout << usage;
    return 0;
  }
  if (command == "check") {
    return ulmik::tools::checkMain(rest, std::cin, std::cout, std::cerr);
  }
  if (command == "rules") {
    return ulmik::tools::rulesMain(rest, std::cout, std::cerr);
  }
  if (command == "refusal") {
    return ulmik::tools::refusalMain(rest, std::cout, std::cerr);
  }
  std::cerr << "ulmik-helperctl-policy: unknown command " << command << "\n" << usage;
  return exitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  try {
    return dispatch(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "ulmik-helperctl: " << e.what() << "\n";
    return exitFailure;
  }
}
