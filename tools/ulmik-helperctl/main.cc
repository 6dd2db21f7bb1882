// ulmik-helperctl: the helper's client and the operator's tool.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "ulmik-helperctl/check_command.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  CLI::App app{"ulmik-helperctl: client of the ulmik privileged helper"};
  app.require_subcommand(1);

  CLI::App* check = app.add_subcommand("check", "Tell whether the command policy allows a request (exit 0) or not (1)");
  bool jsonLines = false;
  check->add_flag("--jsonl", jsonLines, "Read {\"path\": ..., \"arguments\": [...]} lines on stdin");
  // Everything from PATH on belongs to the request, also words that begin with "-".
  check->prefix_command();

  // Words after "--" belong to the request untouched; CLI11 sees only the
  // words before it.
  std::vector<std::string> request;
  int parsedCount = argc;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--") {
      parsedCount = i;
      request.assign(argv + i + 1, argv + argc);
      break;
    }
  }
  try {
    app.parse(parsedCount, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  if (check->parsed()) {
    std::vector<std::string> words = check->remaining();
    words.insert(words.end(), request.begin(), request.end());
    if (jsonLines) {
      if (!words.empty()) {
        std::cerr << "ulmik-helperctl: check --jsonl takes no PATH\n";
        return 2;
      }
      return ulmik::tools::checkRequestLines(std::cin, std::cout);
    }
    if (words.empty()) {
      std::cerr << "ulmik-helperctl: check needs a PATH (or --jsonl)\n";
      return 2;
    }
    const std::string path = words.front();
    words.erase(words.begin());
    return ulmik::tools::checkRequest(path, words, std::cout);
  }
  return 2;
}
