#include "ulmik-helper-client/helper_call.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "build/build_settings.h"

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

constexpr const char* objectPath = "/com/ulmik/PrivilegedHelper";
constexpr const char* interfaceName = "com.ulmik.PrivilegedHelper";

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
  if (busError != nullptr && sd_bus_error_is_set(busError)) {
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
  static_cast<void>(connection.release());
  if ((r = sd_bus_negotiate_fds(bus.get(), 0)) < 0) {
    return r;
  }
  return sd_bus_start(bus.get());
}

CallOutcome call(process::UniqueFd connection, const char* method, const std::string* path,
                 const std::vector<std::string>* arguments, const std::optional<std::string>* input) {
  CallOutcome outcome;
  BusPtr bus;
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  const std::unique_ptr<sd_bus_error, decltype(&sd_bus_error_free)> errorOwner(&error, &sd_bus_error_free);
  int r = startBus(std::move(connection), bus);
  sd_bus_message* rawCall = nullptr;
  if (r >= 0) {
    r = sd_bus_message_new_method_call(bus.get(), &rawCall, nullptr, objectPath, interfaceName, method);
  }
  const MessagePtr request(rawCall);
  if (r >= 0 && path != nullptr) {
    r = sd_bus_message_append(request.get(), "s", path->c_str());
    if (r >= 0) {
      r = sd_bus_message_open_container(request.get(), 'a', "s");
    }
    for (std::size_t i = 0; r >= 0 && i < arguments->size(); ++i) {
      r = sd_bus_message_append_basic(request.get(), 's', (*arguments)[i].c_str());
    }
    if (r >= 0) {
      r = sd_bus_message_close_container(request.get());
    }
    if (r >= 0 && input->has_value()) {
      r = sd_bus_message_append_array(request.get(), 'y', (*input)->data(), (*input)->size());
    }
  }
  sd_bus_message* rawReply = nullptr;
  if (r >= 0) {
    r = sd_bus_call(bus.get(), request.get(), callTimeoutMicroseconds, &error, &rawReply);
  }
  const MessagePtr reply(rawReply);
  if (r < 0) {
    outcome.problem = explainCallFailure(r, &error);
    return outcome;
  }
  if (path != nullptr) {
    const void* out = nullptr;
    const void* err = nullptr;
    std::size_t outSize = 0;
    std::size_t errSize = 0;
    if ((r = sd_bus_message_read(reply.get(), "x", &outcome.result.status)) < 0 ||
        (r = sd_bus_message_read_array(reply.get(), 'y', &out, &outSize)) < 0 ||
        (r = sd_bus_message_read_array(reply.get(), 'y', &err, &errSize)) < 0) {
      outcome.problem = std::string("malformed reply from the helper: ") + std::strerror(-r);
      return outcome;
    }
    outcome.result.standardOutput.assign(static_cast<const char*>(out), outSize);
    outcome.result.standardError.assign(static_cast<const char*>(err), errSize);
  }
  outcome.delivered = true;
  return outcome;
}

}  // namespace

std::string helperSocketPath() { return "/run/" + std::string(build::helperIdentifier) + ".sock"; }

std::string explainConnectFailure(int error) {
  switch (error) {
    case ENOENT:
      return "the helper is not running: no socket at " + helperSocketPath();
    case ECONNREFUSED:
      return "the helper is not running: nothing answers on " + helperSocketPath();
    case EACCES:
    case EPERM:
      return "no permission to connect to " + helperSocketPath();
    default:
      return std::string("cannot reach the helper: ") + std::strerror(error);
  }
}

CallOutcome ping(process::UniqueFd connection) {
  return call(std::move(connection), "Ping", nullptr, nullptr, nullptr);
}

CallOutcome runExecutable(process::UniqueFd connection, const std::string& path,
                          const std::vector<std::string>& arguments, const std::optional<std::string>& input) {
  return call(std::move(connection), input ? "RunExecutableWithInput" : "RunExecutable", &path, &arguments, &input);
}

}  // namespace ulmik::client
