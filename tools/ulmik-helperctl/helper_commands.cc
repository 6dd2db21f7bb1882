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
constexpr std::array<std::string_view, 2> runOptionNames{"--input", "--no-ask-password"};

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

int fail(std::ostream& err, const ulmik::Error& error) {
  err << "ulmik-helperctl: " << error.message << "\n";
  return exitStatusFor(error.code);
}

std::optional<client::Request> parse(const std::string& command, const std::vector<std::string>& words,
                                     std::ostream& out, std::ostream& err, int& status) {
  const Words all(command, words);
  client::ParsedCommandLine parsed = client::parseCommandLine(std::span(all.pointers));
  if (!parsed.request) {
    err << "ulmik-helperctl: " << parsed.usageError << "\n" << (command == "run" ? runUsage : "");
    status = exitUsage;
    return std::nullopt;
  }
  if (parsed.request->command == client::Command::help) {
    out << (command == "run" ? runUsage : "usage: ulmik-helperctl ping\nAsks the helper whether it answers.\n");
    status = exitOk;
    return std::nullopt;
  }
  return std::move(parsed.request);
}

// The run through the client beside this tool; on a terminal with a
// pkttyagent registered for that client first, stopped after the reply.
Result<Reply> runThroughClient(const client::Request& request, const std::optional<std::string>& input,
                               bool askPassword, std::ostream& err) {
  const std::string clientPath = helperClientPath();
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
  if (!parse("ping", words, out, err, status)) {
    return status;
  }
  const auto answered = HelperClient(helperClientPath()).ping();
  if (!answered) {
    return fail(err, answered.error());
  }
  out << "the helper answers\n";
  return exitOk;
}

int runMain(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  int status = exitOk;
  const RunWords runWords = takeAskPasswordOption(words);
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
  const auto reply = runThroughClient(*request, input, shouldAskPassword(runWords.noAskPassword), err);
  if (!reply) {
    return fail(err, reply.error());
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
