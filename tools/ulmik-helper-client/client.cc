#include "ulmik-helper-client/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "client/api_support.h"
#include "client/failure_explanation.h"
#include "client/reply_frame.h"
#include "contract/helper_contract.h"
#include "platform/ipc/client_call.h"
#include "ulmik-helper-client/command_line.h"

namespace ulmik::client {
namespace {

using ipc::CallFailure;
using ipc::CallOutcome;
using ipc::HelperCall;
using ipc::PingCall;
using ipc::RunCall;
using ipc::RunResult;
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

// Reads the request's input with the caller's own rights: the client group
// is set aside by now, so a file only that group may read stays unread.
// The bytes, or why they cannot be read.
struct InputProblem {
  std::string text;
};
std::variant<std::string, InputProblem> readInput(const std::string& source) {
  UniqueFd file;
  int fd = STDIN_FILENO;
  if (source != "-") {
    file.reset(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file) {
      return InputProblem{"cannot read " + source + ": " + std::strerror(errno)};
    }
    fd = file.get();
  }
  const std::string name = source == "-" ? "the standard input" : source;
  std::string input;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return InputProblem{"cannot read " + name + ": " + std::strerror(errno)};
    }
    if (got == 0) {
      return input;
    }
    if (input.size() + static_cast<std::size_t>(got) > maximumInputSize) {
      return InputProblem{name + " is larger than one request can carry (64 MiB)"};
    }
    input.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

// Why `bytes` of the tool's output did not reach `stream`. A standard
// output that was closed when the client started is, for a setgid
// program, a read-only /dev/null the C library put there (writes fail with
// EBADF): that reads as "closed", not as a failure of the helper.
std::string undeliveredOutput(const char* stream, std::size_t bytes, int error, int toolStatus) {
  const std::string cause =
      error == EBADF ? std::string("the ") + stream + " is closed or not writable" : std::string(std::strerror(error));
  return "the tool ran (exit status " + std::to_string(toolStatus) + "), but its " + std::to_string(bytes) +
         " bytes of output could not be delivered: " + cause;
}

// Reads the standard input to its end and drops it, with the user's own
// rights, before the connect: the caller's signal to go on.
std::optional<InputProblem> waitForEndOfInput() {
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got == 0) {
      return std::nullopt;
    }
    if (got < 0 && errno != EINTR) {
      return InputProblem{std::string("cannot read the standard input: ") + std::strerror(errno)};
    }
  }
}

int printReply(const HelperCall& call, const CallOutcome& outcome) {
  const bool isPing = std::holds_alternative<PingCall>(call);
  const int failureStatus = isPing ? pingFailureStatus : runFailureStatus;
  if (outcome.failure != CallFailure::none) {
    report(outcome.problem);
    return failureStatus;
  }
  if (isPing) {
    if (!writeAll(STDOUT_FILENO, "the helper answers\n")) {
      report(std::string("cannot write to the standard output: ") + std::strerror(errno));
      return failureStatus;
    }
    return 0;
  }
  const RunResult& result = outcome.result;
  if (result.status == contract::failureStatus) {
    report(explainFailure(result.standardError));
    return runFailureStatus;
  }
  // The tool has run either way: its status is the answer, and an output
  // that cannot be delivered is said beside it, not instead of it.
  const int toolStatus = static_cast<int>(result.status & 0xFF);
  if (!writeAll(STDOUT_FILENO, result.standardOutput)) {
    report(undeliveredOutput("standard output", result.standardOutput.size(), errno, toolStatus));
    static_cast<void>(writeAll(STDERR_FILENO, result.standardError));
    return toolStatus;
  }
  if (!writeAll(STDERR_FILENO, result.standardError)) {
    return toolStatus;  // nowhere left to say so: the status still tells
  }
  return toolStatus;
}

// The reply as one frame on standard output, for libulmik-client: the
// status, the bytes and the kind of a failure exactly as they came.
int writeFrame(const HelperCall& call, const CallOutcome& outcome) {
  bool written = false;
  if (outcome.failure != CallFailure::none) {
    written = writeAll(STDOUT_FILENO, encodeFailureFrame(codeOf(outcome.failure), outcome.problem));
  } else if (std::holds_alternative<PingCall>(call)) {
    written = writeAll(STDOUT_FILENO, encodePingFrame());
  } else {
    const RunResult& result = outcome.result;
    written = writeAll(STDOUT_FILENO, encodeRunHead(result.status, result.standardOutput.size())) &&
              writeAll(STDOUT_FILENO, result.standardOutput) &&
              writeAll(STDOUT_FILENO, encodeLength(result.standardError.size())) &&
              writeAll(STDOUT_FILENO, result.standardError);
  }
  if (!written) {
    report(std::string("cannot write the reply: ") + std::strerror(errno));
    return runFailureStatus;
  }
  return 0;
}

// The call, read with the user's own rights (its words and its input), or
// the exit status to stop with.
struct PreparedCall {
  HelperCall call;
  bool framedReply = false;
  bool waitStdin = false;
};
std::variant<PreparedCall, int> prepareCall(int argc, char** argv) {
  const char* const* words = argv + 1;
  auto parsed = parseCommandLine(std::span(words, argc > 0 ? static_cast<std::size_t>(argc - 1) : 0));
  if (!parsed.request) {
    report(parsed.usageError);
    static_cast<void>(writeAll(STDERR_FILENO, usageText));
    return usageStatus;
  }
  Request& request = *parsed.request;
  if (request.command == Command::help) {
    return writeAll(STDOUT_FILENO, usageText) ? 0 : usageStatus;
  }
  if (request.command == Command::ping) {
    return PreparedCall{PingCall{}, request.framedReply, request.waitStdin};
  }
  RunCall run{std::move(request.path), std::move(request.arguments), std::nullopt};
  // Said before the input is read or the group is raised.
  if (const std::optional<std::string> problem = ipc::whyNotCarried(run)) {
    report(*problem);
    return usageStatus;
  }
  if (request.inputFile) {
    std::variant<std::string, InputProblem> input = readInput(*request.inputFile);
    if (const auto* problem = std::get_if<InputProblem>(&input)) {
      report(problem->text);
      return usageStatus;
    }
    run.input = std::move(std::get<std::string>(input));
  }
  return PreparedCall{std::move(run), request.framedReply, request.waitStdin};
}

int runStages(int argc, char** argv, StageObserver observer) {
  notify(observer, "start");
  const Groups groups = checkClientGroup();
  clearEnvironment();
  closeInheritedDescriptors();
  keepGroupSavedOnly(groups);
  notify(observer, "after-drop-to-saved");

  const std::variant<PreparedCall, int> prepared = prepareCall(argc, argv);
  if (const int* status = std::get_if<int>(&prepared)) {
    // Not connecting after all: the group goes now rather than at exit.
    dropGroupForGood(groups);
    return *status;
  }
  const auto& [call, framedReply, waitStdin] = std::get<PreparedCall>(prepared);
  if (waitStdin) {
    if (const std::optional<InputProblem> problem = waitForEndOfInput()) {
      dropGroupForGood(groups);
      report(problem->text);
      return usageStatus;
    }
  }
  Connection connection = connectHoldingGroup(groups, contract::socketPath, observer);
  const CallOutcome outcome = connection.socket ? ipc::callHelper(std::move(connection.socket), call)
                                                : ipc::explainConnectFailure(connection.error, contract::socketPath);
  return framedReply ? writeFrame(call, outcome) : printReply(call, outcome);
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
