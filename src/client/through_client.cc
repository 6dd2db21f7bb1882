/*
 * Carries a call to the helper by running the setgid client and turning the outcome into one error
 * code and message. wordsOf() writes the command line, callThroughClient() runs it with a
 * FrameReader on its output and ranks what can go wrong, and fromFrame() checks that the reply
 * fits the call. For a run, runThroughClient() builds the request first and fills the caller's
 * reply last; the C functions are thin entries over these.
 */
#include "client/through_client.h"

#include <optional>
#include <string_view>
#include <vector>

#include "client/api_support.h"
#include "client/client_process.h"
#include "client/reply_frame.h"

namespace ulmik::client {
namespace {

// The client's words: every word after PATH is the tool's, and "--" keeps
// a PATH that begins with "-" from being read as an option.
std::vector<std::string> wordsOf(const ipc::HelperCall& call, bool gated) {
  // With a gate, an input and the argument "-a" for /bin/x, the words are: --framed-reply
  // --wait-stdin run --input - -- /bin/x -a.
  std::vector<std::string> words{"--framed-reply"};
  if (gated) {
    words.emplace_back("--wait-stdin");
  }
  const auto* run = std::get_if<ipc::RunCall>(&call);
  if (run == nullptr) {
    words.emplace_back("ping");
    return words;
  }
  words.emplace_back("run");
  // Tests presence and not length, so an input of zero bytes is still announced.
  if (run->input) {
    words.emplace_back("--input");
    words.emplace_back("-");
  }
  words.emplace_back("--");
  words.push_back(run->path);
  words.insert(words.end(), run->arguments.begin(), run->arguments.end());
  return words;
}

// What a client that gave no frame said, without the trailing newline.
std::string clientWords(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

Answer fromFrame(Frame frame, bool isPing) {
  Answer answer;
  if (auto* failure = std::get_if<FailureFrame>(&frame)) {
    // A code outside the library's range becomes a failed call; 0 is left out so that a failure
    // frame is not reported as success.
    const bool known = failure->code > ULMIK_CLIENT_OK && failure->code <= ULMIK_CLIENT_OUT_OF_MEMORY;
    answer.code = known ? static_cast<ulmik_client_error_code>(failure->code) : ULMIK_CLIENT_CALL_FAILED;
    answer.message = std::move(failure->message);
    return answer;
  }
  const bool isRunFrame = std::holds_alternative<ipc::RunResult>(frame);
  // Equal means mismatched: a run frame for a ping is true and true, a ping frame for a run is
  // false and false.
  if (isRunFrame == isPing) {
    answer.code = ULMIK_CLIENT_CALL_FAILED;
    answer.message = "malformed reply from the helper client: a reply to another call";
    return answer;
  }
  if (isRunFrame) {
    answer.result = std::move(std::get<ipc::RunResult>(frame));
  }
  return answer;
}

}  // namespace

Answer callThroughClient(const std::string& client, const ipc::HelperCall& call, std::chrono::milliseconds timeout,
                         const StartGate& gate) {
  const auto* run = std::get_if<ipc::RunCall>(&call);
  const std::optional<std::string> noInput;
  FrameReader reader;
  const ClientRun process = runClientProcess(client, wordsOf(call, static_cast<bool>(gate)),
                                             run != nullptr ? run->input : noInput, reader, timeout, gate);
  Answer answer;
  if (!process.started) {
    answer.code = ULMIK_CLIENT_CLIENT_FAILED;
    answer.message = process.startProblem;
    return answer;
  }
  // Comes before the frame is looked at, so a client killed at the deadline counts as a timeout
  // even if its whole reply had arrived.
  if (process.timedOut) {
    answer.code = ULMIK_CLIENT_NO_REPLY_IN_TIME;
    answer.message = "no reply from the helper client within " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " seconds";
    return answer;
  }
  // A whole frame decides alone; the client's exit status and standard error are not consulted.
  if (reader.complete()) {
    return fromFrame(reader.take(), run == nullptr);
  }
  if (!reader.receivedAnything() && !process.errorText.empty()) {
    // It stopped before the call (not installed setgid, a nosuid mount...)
    // and said why.
    answer.code = ULMIK_CLIENT_CLIENT_FAILED;
    answer.message = clientWords(process.errorText);
    return answer;
  }
  // Left here are a broken or cut-off frame, and silence on both streams; problem() has text for
  // each, and the way the client ended is added when known.
  answer.code = ULMIK_CLIENT_CALL_FAILED;
  answer.message = "malformed reply from the helper client " + client + ": " + reader.problem();
  if (process.signal) {
    answer.message += " (it was ended by signal " + std::to_string(*process.signal) + ")";
  } else if (process.exitStatus) {
    answer.message += " (it exited with status " + std::to_string(*process.exitStatus) + ")";
  }
  return answer;
}

namespace {

// Null picks the installed client; an empty string is not null and is used as the path.
std::string clientOrInstalled(const char* client) { return client != nullptr ? client : ulmik_client_installed_path(); }

}  // namespace

ulmik_client_error_code runThroughClient(const char* client, const char* path, const char* const* arguments,
                                         std::size_t argumentCount, const void* input, std::size_t inputSize,
                                         bool withInput, ulmik_client_reply* reply, ulmik_client_error* error,
                                         const StartGate& gate) {
  return guarded(error, [&] {
    ipc::RunCall call;
    // A request that buildRunCall() refuses returns before any client is started, and fillReply()
    // is reached only with an OK answer.
    if (const ulmik_client_error_code refused =
            buildRunCall(path, arguments, argumentCount, input, inputSize, withInput, reply, error, call);
        refused != ULMIK_CLIENT_OK) {
      return refused;
    }
    Answer answer = callThroughClient(clientOrInstalled(client), call, throughClientTimeout, gate);
    if (answer.code != ULMIK_CLIENT_OK) {
      return report(error, answer.code, answer.message);
    }
    return fillReply(answer.result, reply, error);
  });
}

}  // namespace ulmik::client

namespace {

using ulmik::client::clientOrInstalled;
using ulmik::client::guarded;
using ulmik::client::report;

}  // namespace

extern "C" {

ulmik_client_error_code ulmik_client_ping(const char* client, ulmik_client_error* error) {
  return guarded(error, [&] {
    // A ping has no result to hand over, so the answer's code and message are all that is
    // reported, on success too.
    const ulmik::client::Answer answer =
        ulmik::client::callThroughClient(clientOrInstalled(client), ulmik::ipc::PingCall{});
    return report(error, answer.code, answer.message);
  });
}

ulmik_client_error_code ulmik_client_run(const char* client, const char* path, const char* const* arguments,
                                         size_t argument_count, ulmik_client_reply* reply, ulmik_client_error* error) {
  return ulmik::client::runThroughClient(client, path, arguments, argument_count, nullptr, 0, false, reply, error, {});
}

ulmik_client_error_code ulmik_client_run_with_input(const char* client, const char* path, const char* const* arguments,
                                                    size_t argument_count, const void* input, size_t input_size,
                                                    ulmik_client_reply* reply, ulmik_client_error* error) {
  // The true marks the input as given whatever its size, where ulmik_client_run passes false with
  // a null pointer and 0.
  return ulmik::client::runThroughClient(client, path, arguments, argument_count, input, input_size, true, reply, error,
                                         {});
}

}  // extern "C"
