/*
 * Turns the words after the program name into a Request or a usage error, and leaves printing and
 * exiting to the caller. Leading options are taken off first, then the command word selects ping,
 * run or help, and run's own options are read up to PATH. A result holds either a request or an
 * error text, told apart by whether the request is present.
 */
#include "ulmik-helper-client/command_line.h"

#include <string_view>

namespace ulmik::client {
namespace {

ParsedCommandLine usageError(std::string text) { return ParsedCommandLine{std::nullopt, std::move(text)}; }

// A default Request already carries the help command, so asking for help is a successful parse and
// not a usage error.
ParsedCommandLine help() { return ParsedCommandLine{Request{}, {}}; }

bool isHelp(std::string_view word) { return word == "-h" || word == "--help"; }

ParsedCommandLine parseRun(std::span<const char* const> words) {
  Request request;
  request.command = Command::run;
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string_view word = words[i];
    std::optional<std::string_view> input;
    if (word == "--") {
      ++i;
      break;
    }
    if (isHelp(word)) {
      return help();
    }
    if (word == "--input") {
      if (i + 1 == words.size()) {
        return usageError("--input needs a FILE, or - for the standard input");
      }
      // The next word is taken whatever it looks like, so "--input --" names a file called "--".
      // The extra increment keeps the loop from reading that word again as an option.
      input = words[++i];
    } else if (word.starts_with("--input=")) {
      input = word.substr(std::string_view("--input=").size());
    } else if (word.size() > 1 && word.front() == '-') {
      // Refused rather than taken as PATH: a mistyped option must not
      // become a request.
      return usageError("unknown option " + std::string(word) + " (a PATH that begins with - goes after --)");
    } else {
      // A lone "-" also ends up here and becomes PATH, since only longer words count as options.
      break;
    }
    if (input->empty()) {
      return usageError("--input needs a FILE, or - for the standard input");
    }
    if (request.inputFile) {
      return usageError("--input is given twice");
    }
    request.inputFile.emplace(*input);
  }
  if (i == words.size()) {
    return usageError("run needs a PATH");
  }
  request.path = words[i];
  // With "--input=a -- -x b" the loop stops at i = 2, so the path is "-x" and the only argument is
  // "b".
  request.arguments.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
  return ParsedCommandLine{std::move(request), {}};
}

ParsedCommandLine parseCommand(std::span<const char* const> words) {
  if (words.empty()) {
    return usageError("needs a command: ping or run");
  }
  const std::string_view command = words.front();
  const auto rest = words.subspan(1);
  if (isHelp(command)) {
    return help();
  }
  if (command == "ping") {
    if (rest.size() == 1 && isHelp(rest.front())) {
      return help();
    }
    if (!rest.empty()) {
      return usageError("ping takes no arguments");
    }
    Request request;
    request.command = Command::ping;
    return ParsedCommandLine{std::move(request), {}};
  }
  if (command == "run") {
    return parseRun(rest);
  }
  return usageError("unknown command " + std::string(command) + " (ping or run)");
}

}  // namespace

ParsedCommandLine parseCommandLine(std::span<const char* const> words) {
  bool framed = false;
  bool waitStdin = false;
  // A leading option given twice is no option: it is read as the command.
  for (; !words.empty(); words = words.subspan(1)) {
    const std::string_view word = words.front();
    if (word == "--framed-reply" && !framed) {
      framed = true;
    } else if (word == "--wait-stdin" && !waitStdin) {
      waitStdin = true;
    } else {
      break;
    }
  }
  ParsedCommandLine parsed = parseCommand(words);
  if (parsed.request) {
    // parseCommand starts from a new Request, so the leading options can be filled in only now,
    // for help as well.
    parsed.request->framedReply = framed;
    parsed.request->waitStdin = waitStdin;
  }
  return parsed;
}

}  // namespace ulmik::client
