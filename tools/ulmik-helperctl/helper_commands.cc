#include "ulmik-helperctl/helper_commands.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>
#include <ulmik/client.hpp>

#include "build/build_settings.h"
#include "client/through_client.h"
#include "contract/helper_contract.h"
#include "ulmik-helper-client/command_line.h"
#include "ulmik-helperctl/exit_status.h"
#include "ulmik-helperctl/password_agent.h"
#include "ulmik-helperctl/request_input.h"
#include "ulmik-helperctl/sub_programs.h"

namespace ulmik::tools {
namespace {

// run's options, which go before PATH.
constexpr std::array<std::string_view, 3> runOptionNames{"--input", "--no-ask-password", "--client"};

// The words as the client's parser takes them, so that helperctl and the
// client read ping and run alike.
struct Words {
  explicit Words(const std::string& command, const std::vector<std::string>& words) {
    pointers.push_back(command.c_str());
    for (const std::string& word : words) {
      pointers.push_back(word.c_str());
    }
  }
  std::vector<const char*> pointers;
};

// A failure of the call, with the client that made it where the client
// plays a part: a build tree's helperctl runs the build's own client,
// which may not be installed setgid, and the message should show that.
int fail(std::ostream& err, const ulmik::Error& error, const std::string& clientPath) {
  err << "ulmik-helperctl: " << error.message;
  const bool aboutTheHelperAlone =
      error.code == ULMIK_CLIENT_HELPER_NOT_RUNNING || error.code == ULMIK_CLIENT_INVALID_ARGUMENT;
  if (!aboutTheHelperAlone && error.message.find(clientPath) == std::string::npos) {
    err << " (client " << clientPath << ")";
  }
  err << "\n";
  return exitStatusFor(error.code);
}

constexpr const char* clientRefusedToRoot =
    "--client is refused to root: the program it names would run as root; run ulmik-helperctl as the user the "
    "client is for";

// --client PATH (or --client=PATH) among the options of run or ping, which
// come before PATH: the setgid client to run instead of the one found.
struct ClientChoice {
  std::vector<std::string> words;  // the others, as they came
  std::optional<std::string> client;
  std::string problem;  // a usage error
};
ClientChoice takeClientOption(const std::vector<std::string>& words) {
  ClientChoice taken;
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string_view word = words[i];
    std::optional<std::string> client;
    if (word == "--client") {
      client = i + 1 < words.size() ? words[++i] : std::string();
    } else if (word.starts_with("--client=")) {
      client = std::string(word.substr(std::string_view("--client=").size()));
    } else if (word == "--" || word.size() < 2 || word.front() != '-') {
      break;
    } else {
      taken.words.push_back(words[i]);
      // --input takes the next word, whatever it is.
      if (word == "--input" && i + 1 < words.size()) {
        taken.words.push_back(words[++i]);
      }
      continue;
    }
    if (client->empty()) {
      taken.problem = "--client needs a PATH: the setgid client to run";
    } else if (taken.client) {
      taken.problem = "--client is given twice";
    }
    if (!taken.problem.empty()) {
      return taken;
    }
    taken.client = std::move(client);
  }
  taken.words.insert(taken.words.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  // As root, the program named would run as root: a sudo rule that lets a
  // user run helperctl would let them run anything.
  if (taken.client && (::getuid() == 0 || ::geteuid() == 0)) {
    taken.problem = clientRefusedToRoot;
  }
  return taken;
}

std::optional<client::Request> parse(const std::string& command, const std::vector<std::string>& words,
                                     std::ostream& out, std::ostream& err, int& status) {
  const Words all(command, words);
  client::ParsedCommandLine parsed = client::parseCommandLine(std::span(all.pointers));
  if (!parsed.request) {
    err << "ulmik-helperctl: " << parsed.usageError << "\n" << (command == "run" ? runUsage : pingUsage);
    status = exitUsage;
    return std::nullopt;
  }
  if (parsed.request->command == client::Command::help) {
    out << (command == "run" ? runUsage : pingUsage);
    status = exitOk;
    return std::nullopt;
  }
  return std::move(parsed.request);
}

// The run through the client beside this tool; on a terminal with a
// pkttyagent registered for that client first, stopped after the reply.
Result<Reply> runThroughClient(const std::string& clientPath, const client::Request& request,
                               const std::optional<std::string>& input, bool askPassword, std::ostream& err) {
  std::vector<const char*> arguments;
  arguments.reserve(request.arguments.size());
  for (const std::string& argument : request.arguments) {
    arguments.push_back(argument.c_str());
  }
  std::optional<PasswordAgent> agent;
  client::StartGate gate;
  if (askPassword) {
    gate = [&agent, &err](pid_t client) { agent = PasswordAgent::start(client, err); };
  }
  ulmik_client_reply reply{};
  ulmik_client_error error{};
  const ulmik_client_error_code code = client::runThroughClient(
      clientPath.c_str(), request.path.c_str(), arguments.data(), arguments.size(), input ? input->data() : nullptr,
      input ? input->size() : 0, input.has_value(), &reply, &error, gate);
  agent.reset();
  if (code != ULMIK_CLIENT_OK) {
    return detail::errorOf(error);
  }
  return detail::take(reply);
}

// This tool's own options of run among the tool's words, where they are
// the tool's arguments: a usual slip, and one the policy then refuses.
std::vector<std::string> misplacedOptionHints(const std::vector<std::string>& arguments) {
  std::vector<std::string> hints;
  for (const std::string_view option : runOptionNames) {
    const bool present = std::any_of(arguments.begin(), arguments.end(), [&](const std::string& word) {
      return word == option || (word.starts_with(option) && word.size() > option.size() && word[option.size()] == '=');
    });
    if (present) {
      hints.push_back(std::string(option) +
                      " after PATH is passed to the tool as an argument; put ulmik-helperctl's options before PATH");
    }
  }
  return hints;
}

// The lines for a failure reply: the policy program's, where it has
// something to add for this marker (the reply carries only the marker),
// else the reply's own explanation.
std::vector<std::string> refusalLines(const Reply& reply, const client::Request& request) {
  std::vector<std::string> lines;
  if (reply.marker == ULMIK_MARKER_NOT_AUTHORIZED || reply.marker == ULMIK_MARKER_POLICY_DENIED) {
    std::vector<std::string> words{"refusal", ulmik_marker_name(reply.marker), "--", request.path};
    words.insert(words.end(), request.arguments.begin(), request.arguments.end());
    if (const std::optional<std::string> text = policyProgramOutput(words)) {
      for (std::size_t start = 0; start < text->size();) {
        const std::size_t end = std::min(text->find('\n', start), text->size());
        lines.emplace_back(*text, start, end - start);
        start = end + 1;
      }
    }
  }
  if (reply.marker == ULMIK_MARKER_EXECUTABLE_NOT_FOUND) {
    // The helper says which path it resolved only in its journal; this
    // tool knows which one it sent.
    lines.push_back(std::string(ulmik_marker_name(reply.marker)) + ": the tool " + request.path +
                    " is not installed (the helper found no executable file at the path it resolved it to)");
  }
  if (lines.empty()) {
    lines.push_back(reply.explanation());
  }
  if (reply.marker == ULMIK_MARKER_POLICY_DENIED) {
    for (const std::string& hint : misplacedOptionHints(request.arguments)) {
      lines.push_back(hint);
    }
  }
  return lines;
}

}  // namespace

int pingMain(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  int status = exitOk;
  const ClientChoice choice = takeClientOption(words);
  if (!choice.problem.empty()) {
    err << "ulmik-helperctl: " << choice.problem << "\n" << pingUsage;
    return exitUsage;
  }
  if (!parse("ping", choice.words, out, err, status)) {
    return status;
  }
  const std::string clientPath = choice.client.value_or(helperClientPath());
  const auto answered = HelperClient(clientPath).ping();
  if (!answered) {
    return fail(err, answered.error(), clientPath);
  }
  out << "the helper answers\n";
  return exitOk;
}

int runMain(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  int status = exitOk;
  const ClientChoice choice = takeClientOption(words);
  if (!choice.problem.empty()) {
    err << "ulmik-helperctl: " << choice.problem << "\n" << runUsage;
    return exitUsage;
  }
  const RunWords runWords = takeAskPasswordOption(choice.words);
  std::optional<client::Request> request = parse("run", runWords.words, out, err, status);
  if (!request) {
    return status;
  }
  std::optional<std::string> input;
  if (request->inputFile) {
    RequestInput read = readRequestInput(*request->inputFile, err);
    if (!read.bytes) {
      err << "ulmik-helperctl: " << read.problem << "\n";
      return exitUsage;
    }
    input = std::move(read.bytes);
  }
  // The terminal is asked now, not when the input was read from it.
  const std::string clientPath = choice.client.value_or(helperClientPath());
  const auto reply = runThroughClient(clientPath, *request, input, shouldAskPassword(runWords.noAskPassword), err);
  if (!reply) {
    return fail(err, reply.error(), clientPath);
  }
  if (reply->failed()) {
    for (const std::string& line : refusalLines(*reply, *request)) {
      err << "ulmik-helperctl: " << line << "\n";
    }
    return exitFailure;
  }
  out.write(reply->standardOutput.data(), static_cast<std::streamsize>(reply->standardOutput.size()));
  out.flush();
  err.write(reply->standardError.data(), static_cast<std::streamsize>(reply->standardError.size()));
  err.flush();
  if (!out || !err) {
    return exitFailure;
  }
  return exitStatusForTool(reply->status);
}

}  // namespace ulmik::tools
