// ulmik-helperctl: the helper's client and the operator's tool.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <fstream>
#include <iterator>
#include <optional>

#include "ulmik-helperctl/check_command.h"
#include "ulmik-helperctl/helper_client.h"

namespace {

// Marker bytes of the helper's failure replies, and what they mean.
std::string explainMarker(const std::string& marker) {
  if (marker == "policy_denied") {
    return "refused by the helper's command policy";
  }
  if (marker == "executable_not_found") {
    return "the tool is not installed (no executable file at the resolved path)";
  }
  if (marker == "helper_timeout") {
    return "the tool did not finish within the helper's 60-second limit and was ended";
  }
  if (marker == "output_too_large") {
    return "the tool wrote more output than one reply can carry";
  }
  return "the tool could not be started: " + marker;
}

int runRequest(const std::optional<std::string>& inputFile, std::vector<std::string> words) {
  if (words.empty()) {
    std::cerr << "ulmik-helperctl: run needs a PATH\n";
    return 2;
  }
  std::optional<std::string> input;
  if (inputFile) {
    if (*inputFile == "-") {
      input.emplace(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      std::ifstream file(*inputFile, std::ios::binary);
      if (!file) {
        std::cerr << "ulmik-helperctl: cannot read " << *inputFile << "\n";
        return 2;
      }
      input.emplace(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
  }
  const std::string path = words.front();
  words.erase(words.begin());
  const auto outcome = ulmik::tools::runExecutable(ulmik::tools::helperSocketPath(), path, words, input);
  if (!outcome.delivered) {
    std::cerr << "ulmik-helperctl: " << outcome.problem << "\n";
    return 255;
  }
  const auto& result = outcome.result;
  if (result.status == -1) {
    std::cerr << "ulmik-helperctl: " << result.standardError << ": " << explainMarker(result.standardError) << "\n";
    return 255;
  }
  std::cout.write(result.standardOutput.data(), static_cast<std::streamsize>(result.standardOutput.size()));
  std::cout.flush();
  std::cerr.write(result.standardError.data(), static_cast<std::streamsize>(result.standardError.size()));
  return static_cast<int>(result.status & 0xFF);
}

}  // namespace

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
  app.add_subcommand("ping", "Ask the helper whether it answers (exit 0 when it does)");
  CLI::App* run = app.add_subcommand("run", "Run PATH [ARG...] through the helper; exits with the tool's status");
  std::optional<std::string> inputFile;
  run->add_option("--input", inputFile, "Bytes for the tool's standard input: a FILE, or - for stdin");
  run->prefix_command();

  try {
    app.parse(parsedCount, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  if (app.got_subcommand("ping")) {
    const auto outcome = ulmik::tools::ping(ulmik::tools::helperSocketPath());
    if (!outcome.delivered) {
      std::cerr << "ulmik-helperctl: " << outcome.problem << "\n";
      return 1;
    }
    std::cout << "the helper answers\n";
    return 0;
  }
  if (run->parsed()) {
    std::vector<std::string> words = run->remaining();
    words.insert(words.end(), request.begin(), request.end());
    return runRequest(inputFile, std::move(words));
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
