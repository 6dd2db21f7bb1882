// The client's command line: which call to make, read from the words after
// the program name. Hand-parsed, so that the setgid program carries no
// argument library.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ulmik::client {

enum class Command { ping, run, help };

struct Request {
  Command command = Command::help;
  // --framed-reply, before the command: the reply goes to standard output
  // as one frame (client/reply_frame.h) for libulmik-client, which starts
  // the client this way. It changes only how the reply is written, never
  // what is read or where anything goes.
  bool framedReply = false;
  // --wait-stdin, before the command: the client reads its standard input
  // to its end (what it is not given with --input -, it drops) before it
  // connects. ulmik-helperctl holds it open until pkttyagent has
  // registered for this process, so that polkit can ask for a password.
  bool waitStdin = false;
  std::optional<std::string> inputFile;  // "-" is the standard input
  std::string path;
  std::vector<std::string> arguments;
};

struct ParsedCommandLine {
  std::optional<Request> request;
  std::string usageError;  // set when there is no request
};

inline constexpr const char* usageText =
    "usage: ulmik-helper-client ping\n"
    "       ulmik-helper-client run [--input FILE|-] [--] PATH [ARG...]\n";

// `words` are argv[1..]: [--framed-reply] [--wait-stdin] (either order,
// each once) then ping, or run with its options
// up to PATH; every word after PATH belongs to the tool, also one that
// begins with "-".
ParsedCommandLine parseCommandLine(std::span<const char* const> words);

}  // namespace ulmik::client
