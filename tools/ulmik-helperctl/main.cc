// ulmik-helperctl: the operator's tool. `check` answers locally; `ping` and
// `run` are made by ulmik-helper-client, the setgid program the helper
// admits, so this tool holds no privilege and links neither sd-bus nor
// anything the client must not load.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "ulmik-helperctl/check_command.h"

namespace {

// The client beside this tool's own executable (a build tree, or an
// installation that keeps them together), else the installed one.
std::string clientPath() {
  std::array<char, 4096> self{};
  const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size());
  if (length > 0 && static_cast<std::size_t>(length) < self.size()) {
    std::string path(self.data(), static_cast<std::size_t>(length));
    const auto slash = path.rfind('/');
    path.erase(slash == std::string::npos ? 0 : slash + 1);
    path += "ulmik-helper-client";
    if (slash != std::string::npos && ::access(path.c_str(), F_OK) == 0) {
      return path;
    }
  }
  return ULMIK_INSTALLED_CLIENT_PATH;
}

// Hands the same words to the client; returns only when it cannot start.
int runThroughClient(int argc, char** argv) {
  const std::string client = clientPath();
  std::vector<char*> words;
  words.reserve(static_cast<std::size_t>(argc) + 1);
  words.push_back(const_cast<char*>(client.c_str()));  // execv's signature predates const
  words.insert(words.end(), argv + 1, argv + argc);
  words.push_back(nullptr);
  ::execv(client.c_str(), words.data());
  std::cerr << "ulmik-helperctl: cannot run the helper client " << client << ": " << std::strerror(errno) << "\n";
  return 255;
}

int runCommand(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  CLI::App app{"ulmik-helperctl: client of the ulmik privileged helper"};
  app.require_subcommand(1);

  CLI::App* check = app.add_subcommand("check", "Tell whether the command policy allows a request (exit 0) or not (1)");
  bool jsonLines = false;
  check->add_flag("--jsonl", jsonLines, R"(Read {"path": ..., "arguments": [...]} lines on stdin)");
  // Everything from PATH on belongs to the request, also words that begin with "-".
  check->prefix_command();
  // Listed for --help; ulmik-helper-client parses their words.
  app.add_subcommand("ping", "Ask the helper whether it answers (exit 0 when it does)");
  app.add_subcommand("run",
                     "Run a tool through the helper: run [--input FILE|-] [--] PATH [ARG...]; exits with its status");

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

}  // namespace

int main(int argc, char** argv) {
  const bool throughClient = argc >= 2 && (std::string_view(argv[1]) == "ping" || std::string_view(argv[1]) == "run");
  try {
    return throughClient ? runThroughClient(argc, argv) : runCommand(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "ulmik-helperctl: " << e.what() << "\n";
    return throughClient ? 255 : 2;
  }
}
