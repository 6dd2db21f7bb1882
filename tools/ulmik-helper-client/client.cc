#include "ulmik-helper-client/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ulmik-helper-client/command_line.h"
#include "ulmik-helper-client/helper_call.h"

namespace ulmik::client {
namespace {

using process::UniqueFd;

constexpr int usageStatus = 2;
constexpr int stageFailureStatus = 1;
constexpr int pingFailureStatus = 1;
constexpr int runFailureStatus = 255;

// One D-Bus array carries at most 64 MiB; more input could never be sent.
constexpr std::size_t maximumInputSize = 64ULL * 1024 * 1024;

[[nodiscard]] bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// A message on standard error; if even that fails there is no one left to
// tell, and the exit status still says it.
void report(std::string_view message) {
  const std::string line = "ulmik-helper-client: " + std::string(message) + "\n";
  static_cast<void>(writeAll(STDERR_FILENO, line));
}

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

// Reads the request's input with the caller's own rights: the client group
// is set aside by now, so a file only that group may read stays unread.
std::optional<std::string> readInput(const std::string& source, std::string& problem) {
  UniqueFd file;
  int fd = STDIN_FILENO;
  if (source != "-") {
    file.reset(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file) {
      problem = "cannot read " + source + ": " + std::strerror(errno);
      return std::nullopt;
    }
    fd = file.get();
  }
  const std::string name = source == "-" ? "the standard input" : source;
  std::string input;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      problem = "cannot read " + name + ": " + std::strerror(errno);
      return std::nullopt;
    }
    if (got == 0) {
      return input;
    }
    if (input.size() + static_cast<std::size_t>(got) > maximumInputSize) {
      problem = name + " is larger than one request can carry (64 MiB)";
      return std::nullopt;
    }
    input.append(buffer, static_cast<std::size_t>(got));
  }
}

int printReply(const Request& request, const CallOutcome& outcome) {
  const int failureStatus = request.command == Command::ping ? pingFailureStatus : runFailureStatus;
  if (!outcome.delivered) {
    report(outcome.problem);
    return failureStatus;
  }
  if (request.command == Command::ping) {
    if (!writeAll(STDOUT_FILENO, "the helper answers\n")) {
      report(std::string("cannot write to the standard output: ") + std::strerror(errno));
      return failureStatus;
    }
    return 0;
  }
  const RunResult& result = outcome.result;
  if (result.status == -1) {
    report(result.standardError + ": " + explainMarker(result.standardError));
    return runFailureStatus;
  }
  if (!writeAll(STDOUT_FILENO, result.standardOutput)) {
    report(std::string("cannot write the tool's output: ") + std::strerror(errno));
    return runFailureStatus;
  }
  if (!writeAll(STDERR_FILENO, result.standardError)) {
    return runFailureStatus;
  }
  return static_cast<int>(result.status & 0xFF);
}

struct Call {
  Request request;
  std::optional<std::string> input;
};

// The words and the input, read with the user's own rights. Empty, with the
// exit status, when the client stops here.
std::optional<Call> prepareCall(int argc, char** argv, int& status) {
  const char* const* words = argv + 1;
  auto parsed = parseCommandLine(std::span(words, argc > 0 ? static_cast<std::size_t>(argc - 1) : 0));
  if (!parsed.request) {
    report(parsed.usageError);
    static_cast<void>(writeAll(STDERR_FILENO, usageText));
    status = usageStatus;
    return std::nullopt;
  }
  if (parsed.request->command == Command::help) {
    status = writeAll(STDOUT_FILENO, usageText) ? 0 : usageStatus;
    return std::nullopt;
  }
  Call call{std::move(*parsed.request), std::nullopt};
  if (call.request.inputFile) {
    std::string problem;
    call.input = readInput(*call.request.inputFile, problem);
    if (!call.input) {
      report(problem);
      status = usageStatus;
      return std::nullopt;
    }
  }
  return call;
}

int runStages(int argc, char** argv, StageObserver observer) {
  notify(observer, "start");
  const Groups groups = checkClientGroup();
  clearEnvironment();
  closeInheritedDescriptors();
  keepGroupSavedOnly(groups);
  notify(observer, "after-drop-to-saved");

  int status = 0;
  const std::optional<Call> call = prepareCall(argc, argv, status);
  if (!call) {
    // Not connecting after all: the group goes now rather than at exit.
    dropGroupForGood(groups);
    return status;
  }
  const Request& request = call->request;
  Connection connection = connectHoldingGroup(groups, helperSocketPath(), observer);
  if (!connection.socket) {
    report(explainConnectFailure(connection.error));
    return request.command == Command::ping ? pingFailureStatus : runFailureStatus;
  }
  const CallOutcome outcome =
      request.command == Command::ping
          ? ping(std::move(connection.socket))
          : runExecutable(std::move(connection.socket), request.path, request.arguments, call->input);
  return printReply(request, outcome);
}

}  // namespace

int runClient(int argc, char** argv, StageObserver observer) {
  if (!openStandardDescriptors()) {
    return stageFailureStatus;
  }
  try {
    return runStages(argc, argv, observer);
  } catch (const StageError& error) {
    report(error.what());
    return stageFailureStatus;
  }
}

}  // namespace ulmik::client
