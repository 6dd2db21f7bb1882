/*
 * Turns the words after "check" into one of two modes: a single request judged and printed as
 * text, or a batch of JSON lines answered one by one. The option loop in checkMain settles the
 * mode before anything is judged. Both modes put their requests to the same policy calls, a plain
 * yes or no without --explain and a verdict with its reason and action with it. The exit status
 * differs: a single request returns its verdict, while a batch returns only whether its answers
 * could be written.
 */
#include "ulmik-helperctl/check_command.h"

#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string_view>

#include "build/build_settings.h"
#include "policy/command_policy.h"
#include "ulmik-helperctl/json_request.h"

namespace ulmik::tools {
namespace {

constexpr int exitAllowed = 0;
constexpr int exitRefused = 1;
constexpr int exitUsage = 2;

// The polkit action an allowed request is authorized as, under this
// build's helper identifier.
std::string actionOf(const policy::RequestedAction& action) {
  return verbs::actionId(build::helperIdentifier, action.kind);
}

// The details the authority is given, as an administrator's rule sees them.
std::string detailsOf(const policy::RequestedAction& action) {
  // Starts with a space because the caller prints it straight after the action id. The object is
  // named only when the action has a key for it.
  std::string text = " (tool " + action.tool + ", verb " + action.verb;
  if (!action.objectKey.empty()) {
    text += ", " + action.objectKey + " " + action.object;
  }
  return text + ")";
}

constexpr std::string_view checkUsage =
    "usage: ulmik-helperctl check [--explain] [--] PATH [ARG...]\n"
    "       ulmik-helperctl check --jsonl [--explain]\n"
    "  Whether the command policy allows a request (exit 0) or refuses it (1).\n"
    "  --explain  say why: for a refusal, the path or argument that failed and what\n"
    "             was expected there; for an allowed request, the tool and verb\n"
    "  --jsonl    read {\"path\": \"...\", \"arguments\": [\"...\"]} lines on stdin and write\n"
    "             {\"allowed\": true|false} (with --explain: and \"explain\": \"...\")\n"
    "             or {\"error\": \"...\"} for each, in order\n"
    "  A relative PATH is read from /, as the helper reads it, whatever the current\n"
    "  directory.\n"
    "  The rules themselves: ulmik-helperctl rules\n";

std::string jsonString(std::string_view text) {
  // The result includes its own quotes, and line breaks in the text come out escaped, so an answer
  // stays on one line. With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler
  // would throw and end the batch.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Restores a stream's tie when the batch ends.
class Untied {
 public:
  explicit Untied(std::istream& in) : in_(in), tied_(in.tie(nullptr)) {}
  Untied(const Untied&) = delete;
  Untied& operator=(const Untied&) = delete;
  ~Untied() { in_.tie(tied_); }

 private:
  std::istream& in_;
  std::ostream* tied_;
};

// The helper's answer, from any directory: relative paths are read from
// the helper's working directory, never from the caller's.
bool allowedAsTheHelperJudges(std::string_view path, fields::Arguments arguments) {
  return policy::isCommandAllowed(path, arguments, policy::helperWorkingDirectory);
}

}  // namespace

int checkRequest(const std::string& path, const std::vector<std::string>& arguments, std::ostream& out) {
  const bool allowed = allowedAsTheHelperJudges(path, arguments);
  out << (allowed ? "allowed" : "refused") << '\n';
  return allowed ? exitAllowed : exitRefused;
}

int checkRequestLines(std::istream& in, std::ostream& out, bool explain) {
  // A tied output would be flushed before every read, a write per line.
  const Untied untied(in);
  std::string line;
  // Kept across lines to reuse its memory. After a shorter request, its words can still hold
  // entries of an earlier one, so read them through arguments().
  ReusableRequest request;
  std::string error;
  while (std::getline(in, line)) {
    // A line that does not parse, an empty one included, gets an error answer and the loop goes
    // on, so answers still match lines one to one.
    if (!parsePolicyRequestInto(line, request, error)) {
      out << R"({"error": )" << jsonString(error) << "}\n";
    } else if (explain) {
      const policy::ExplainedVerdict verdict = policy::explainCommandAsTheHelper(request.path, request.arguments());
      out << (verdict.executable ? R"({"allowed": true, "explain": )" : R"({"allowed": false, "explain": )")
          << jsonString(verdict.reason);
      if (verdict.executable) {
        out << R"(, "action": )" << jsonString(actionOf(verdict.action));
      }
      out << "}\n";
    } else {
      out << (allowedAsTheHelperJudges(request.path, request.arguments()) ? "{\"allowed\": true}\n"
                                                                          : "{\"allowed\": false}\n");
    }
    // Nothing more to read without waiting: whoever wrote the request may
    // be waiting for this answer.
    if (in.rdbuf()->in_avail() <= 0) {
      // With three requests already buffered, the first two answers wait and the third flushes
      // them all.
      out.flush();
    }
  }
  out.flush();
  // Tested after the flush, since a failed write may show only then. Refused or malformed lines do
  // not change the status.
  return out ? exitAllowed : exitUsage;
}

int checkMain(const std::vector<std::string>& wordsAfterCheck, std::istream& in, std::ostream& out, std::ostream& err) {
  bool jsonLines = false;
  bool explain = false;
  auto word = wordsAfterCheck.begin();
  for (; word != wordsAfterCheck.end() && word->starts_with("-"); ++word) {
    if (*word == "--") {
      // Steps past "--" by hand, as the break skips the loop's own increment; the next word is
      // PATH even if it begins with -.
      ++word;
      break;
    }
    if (*word == "--help" || *word == "-h") {
      out << checkUsage;
      return out ? exitAllowed : exitUsage;
    }
    if (*word == "--jsonl") {
      jsonLines = true;
    } else if (*word == "--explain") {
      explain = true;
    } else {
      err << "ulmik-helperctl: check: unknown option " << *word << " (a PATH that begins with - goes after --)\n"
          << checkUsage;
      return exitUsage;
    }
  }
  if (jsonLines) {
    // Any word left after the options is a PATH, which a batch takes from its lines instead.
    if (word != wordsAfterCheck.end()) {
      err << "ulmik-helperctl: check --jsonl takes no PATH\n";
      return exitUsage;
    }
    return checkRequestLines(in, out, explain);
  }
  if (word == wordsAfterCheck.end()) {
    err << "ulmik-helperctl: check needs a PATH (or --jsonl)\n" << checkUsage;
    return exitUsage;
  }
  const std::string& path = *word;
  // PATH exists here, so word + 1 is at most the end, and a PATH alone gives no arguments.
  const std::vector<std::string> arguments(word + 1, wordsAfterCheck.end());
  if (!explain) {
    return checkRequest(path, arguments, out);
  }
  const policy::ExplainedVerdict verdict = policy::explainCommandAsTheHelper(path, arguments);
  out << (verdict.executable ? "allowed: " : "refused: ") << verdict.reason << '\n';
  if (verdict.executable) {
    out << "action: " << actionOf(verdict.action) << detailsOf(verdict.action) << '\n';
  }
  return verdict.executable ? exitAllowed : exitRefused;
}

}  // namespace ulmik::tools
