/*
 * Makes one sd-bus method call over an already connected socket and turns the result into a
 * CallOutcome. callHelper starts the bus on the socket, builds the message, waits for the reply
 * and, for a run, copies the status and both outputs out of it. The steps share one result code,
 * negative on failure, and later steps are skipped once it is negative. Failures come back as text
 * for the user, not as exceptions.
 */
#include "ulmik-helper-client/helper_call.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "build/build_settings.h"
#include "contract/helper_contract.h"

namespace ulmik::client {
namespace {

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

// Takes the negative errno of sd-bus. The errno cases come first, so a lost connection or a
// timeout gets its own explanation even when busError is set too; an error reply with another
// errno is shown by its name and message.
std::string explainCallFailure(int error, const sd_bus_error* busError) {
  switch (-error) {
    case ECONNRESET:
    case ENOTCONN:
    case EPIPE:
      return "the helper closed the connection: this client was not admitted (is ulmik-helper-client installed "
             "owned by root, setgid " +
             std::string(build::clientGroup) + " with mode 2755, and signed by the expected team?)";
    case ETIMEDOUT:
      return "the helper did not answer in time";
    default:
      break;
  }
  if (busError != nullptr && sd_bus_error_is_set(busError) != 0) {
    return std::string("the helper refused the call: ") + busError->name + ": " +
           (busError->message != nullptr ? busError->message : "");
  }
  return std::string("cannot reach the helper: ") + std::strerror(-error);
}

// The bus takes the descriptor only once sd_bus_set_fd() accepted it;
// before that `connection` still owns it. No descriptor passing: the
// helper refuses it, and the client has none to give.
int startBus(process::UniqueFd connection, BusPtr& bus) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) {
    return r;
  }
  bus.reset(raw);
  if ((r = sd_bus_set_fd(bus.get(), connection.get(), connection.get())) < 0) {
    return r;
  }
  // From here the bus closes the descriptor. Without the release both owners would close it, and
  // the second close could hit an unrelated descriptor that had reused the number.
  static_cast<void>(connection.release());
  if ((r = sd_bus_negotiate_fds(bus.get(), 0)) < 0) {
    return r;
  }
  return sd_bus_start(bus.get());
}

// What counts is whether input is present, not whether it has bytes: an empty input still selects
// the method with input. appendRunArguments uses the same test, so the method and its arguments
// agree.
const char* methodOf(const HelperCall& call) {
  if (const auto* run = std::get_if<RunCall>(&call)) {
    return run->input ? contract::runExecutableWithInputMethod : contract::runExecutableMethod;
  }
  return contract::pingMethod;
}

// Writes a string, an array of strings and, only with input, a byte array. The first failure skips
// the rest and is returned.
int appendRunArguments(sd_bus_message* request, const RunCall& run) {
  int r = sd_bus_message_append(request, "s", run.path.c_str());
  if (r >= 0) {
    r = sd_bus_message_open_container(request, 'a', "s");
  }
  for (std::size_t i = 0; r >= 0 && i < run.arguments.size(); ++i) {
    r = sd_bus_message_append_basic(request, 's', run.arguments[i].c_str());
  }
  if (r >= 0) {
    r = sd_bus_message_close_container(request);
  }
  if (r >= 0 && run.input) {
    r = sd_bus_message_append_array(request, 'y', run.input->data(), run.input->size());
  }
  return r;
}

int readRunReply(sd_bus_message* reply, RunResult& result) {
  const void* out = nullptr;
  const void* err = nullptr;
  std::size_t outSize = 0;
  std::size_t errSize = 0;
  int r = 0;
  if ((r = sd_bus_message_read(reply, "x", &result.status)) < 0 ||
      (r = sd_bus_message_read_array(reply, 'y', &out, &outSize)) < 0 ||
      (r = sd_bus_message_read_array(reply, 'y', &err, &errSize)) < 0) {
    return r;
  }
  // The pointers refer to memory inside the reply message, so the bytes are copied before the
  // caller releases it.
  result.standardOutput.assign(static_cast<const char*>(out), outSize);
  result.standardError.assign(static_cast<const char*>(err), errSize);
  return 0;
}

}  // namespace

// Takes a positive errno, unlike explainCallFailure.
std::string explainConnectFailure(int error) {
  const std::string socket = contract::socketPath;
  switch (error) {
    case ENOENT:
      return "the helper is not running: no socket at " + socket;
    case ECONNREFUSED:
      return "the helper is not running: nothing answers on " + socket;
    case EACCES:
    case EPERM:
      return "no permission to connect to " + socket;
    default:
      return std::string("cannot reach the helper: ") + std::strerror(error);
  }
}

CallOutcome callHelper(process::UniqueFd connection, const HelperCall& call) {
  CallOutcome outcome;
  const RunCall* run = std::get_if<RunCall>(&call);
  BusPtr bus;
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  // Frees the name and message that sd_bus_call may store in the error; the struct itself stays on
  // the stack.
  const std::unique_ptr<sd_bus_error, decltype(&sd_bus_error_free)> errorOwner(&error, &sd_bus_error_free);
  int r = startBus(std::move(connection), bus);
  sd_bus_message* rawCall = nullptr;
  if (r >= 0) {
    r = sd_bus_message_new_method_call(bus.get(), &rawCall, nullptr, contract::objectPath, contract::interfaceName,
                                       methodOf(call));
  }
  const MessagePtr request(rawCall);
  if (r >= 0 && run != nullptr) {
    r = appendRunArguments(request.get(), *run);
  }
  sd_bus_message* rawReply = nullptr;
  if (r >= 0) {
    // Blocks until a reply, an error or the timeout of 300,000,000 microseconds, which is five
    // minutes.
    r = sd_bus_call(bus.get(), request.get(), callTimeoutMicroseconds, &error, &rawReply);
  }
  const MessagePtr reply(rawReply);
  if (r < 0) {
    outcome.problem = explainCallFailure(r, &error);
    return outcome;
  }
  // A ping's reply is not read: its arrival is the answer. If an array fails to parse, the status
  // may already be filled in, so delivered decides whether the result counts.
  if (run != nullptr && (r = readRunReply(reply.get(), outcome.result)) < 0) {
    outcome.problem = std::string("malformed reply from the helper: ") + std::strerror(-r);
    return outcome;
  }
  outcome.delivered = true;
  return outcome;
}

}  // namespace ulmik::client
