#include "platform/ipc/client_call.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>

#include "build/build_settings.h"
#include "contract/helper_contract.h"
#include "platform/ipc/connection_count.h"
#include "platform/ipc/user_shares.h"

namespace ulmik::ipc {
namespace {

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

CallOutcome failure(CallFailure kind, std::string problem) {
  CallOutcome outcome;
  outcome.failure = kind;
  outcome.problem = std::move(problem);
  return outcome;
}

// When the helper holds as many connections of this user as its share (or
// is full), that is why it closed this one: the count is taken after the
// close, so a connection of the user's that ended meanwhile can hide it
// (the general explanation stands then), never invent it.
std::optional<CallOutcome> overShare(const std::string& socketPath) {
  const std::optional<HelperConnections> held = countHelperConnections(socketPath.c_str(), ::getuid());
  const UserShares::Limits limits;
  if (!held) {
    return std::nullopt;
  }
  if (held->ofUser >= limits.connectionsPerUser) {
    return failure(CallFailure::notAdmitted,
                   "too many connections from your user: it already holds " + std::to_string(held->ofUser) +
                       " connections to the helper, its whole share (" + std::to_string(limits.connectionsPerUser) +
                       "); end some of your clients and try again");
  }
  if (held->total >= limits.connections) {
    return failure(CallFailure::notAdmitted, "the helper is busy: all of its " + std::to_string(limits.connections) +
                                                 " connections are taken; try again later");
  }
  return std::nullopt;
}

// Where a helper that ended, or would not start, said why: the journal of
// its service unit (packaging/ulmik-helper.service.in).
constexpr std::string_view helperJournal = "journalctl -u ulmik-helper.service";

// A socket file of root's at `socketPath` that nothing listens on: the
// helper that made it (or systemd's socket unit, for it) has ended. Under
// socket activation a helper that refuses to start ends so, and systemd
// stops listening once it gives up starting it.
bool helperEnded(const std::string& socketPath) {
  struct stat file {};
  if (::stat(socketPath.c_str(), &file) != 0 || file.st_uid != 0) {
    return false;
  }
  return listenedOn(socketPath.c_str()) == std::optional<bool>(false);
}

// The path the helper listens on, as the connected socket names its peer
// (the connection may be to another path than the contract's); empty when
// it cannot be read.
std::string peerPathOf(int socket) {
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sun_family != AF_UNIX ||
      length <= offsetof(sockaddr_un, sun_path)) {
    return {};
  }
  return {address.sun_path, ::strnlen(address.sun_path, length - offsetof(sockaddr_un, sun_path))};
}

CallOutcome explainCallFailure(int error, const sd_bus_error* busError, std::uint64_t timeoutMicroseconds,
                               const std::string& socketPath = {}) {
  switch (-error) {
    case ECONNRESET:
    case ENOTCONN:
    case EPIPE: {
      // The helper closes a connection it does not admit without a word;
      // the reason is in its log, never sent to the peer. One it has no
      // slot for is closed the same way: the kernel tells those apart.
      const std::string path = socketPath.empty() ? std::string(contract::socketPath) : socketPath;
      if (std::optional<CallOutcome> full = overShare(path)) {
        return *full;
      }
      // Not a refusal of this client: the connection waited on a socket
      // that nothing will ever accept it from.
      if (helperEnded(path)) {
        return failure(CallFailure::notRunning, "the helper ended without answering: nothing listens on " + path +
                                                    " any more (a helper that refuses to start ends so); its "
                                                    "journal says why: " +
                                                    std::string(helperJournal));
      }
      return failure(CallFailure::notAdmitted,
                     "not admitted: the helper closed the connection; its journal says why (is the client installed "
                     "owned by root, setgid " +
                         std::string(build::clientGroup) + " with mode 2755, and signed by the expected team?)");
    }
    case ETIMEDOUT:
      return failure(CallFailure::noReplyInTime,
                     "no reply within " + std::to_string(timeoutMicroseconds / 1000000) + " seconds");
    default:
      break;
  }
  if (busError != nullptr && sd_bus_error_is_set(busError) != 0) {
    return failure(CallFailure::failed, std::string("the helper refused the call: ") + busError->name + ": " +
                                            (busError->message != nullptr ? busError->message : ""));
  }
  return failure(CallFailure::failed, std::string("cannot reach the helper: ") + std::strerror(-error));
}

// The bus takes the descriptor only once sd_bus_set_fd() accepted it;
// before that `connection` still owns it. No descriptor passing: the
// helper refuses it, and a client has none to give.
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

const char* methodOf(const HelperCall& call) {
  if (const auto* run = std::get_if<RunCall>(&call)) {
    return run->input ? contract::runExecutableWithInputMethod : contract::runExecutableMethod;
  }
  return contract::pingMethod;
}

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

// Text copied into a fixed buffer, always NUL-terminated, cut to fit.
class FixedText {
 public:
  explicit FixedText(std::span<char> text) noexcept : text_(text) {
    if (!text_.empty()) {
      text_[0] = '\0';
    }
  }
  FixedText& operator<<(std::string_view part) noexcept {
    if (text_.empty()) {
      return *this;
    }
    const std::size_t length = std::min(part.size(), text_.size() - 1 - used_);
    std::copy_n(part.data(), length, text_.subspan(used_).data());
    used_ += length;
    text_[used_] = '\0';
    return *this;
  }

 private:
  std::span<char> text_;
  std::size_t used_ = 0;
};

// strerror's English text, without the locale (whose catalogue strerror
// may load) and without allocating.
void appendErrorText(FixedText& text, int error) noexcept {
  if (const char* description = ::strerrordesc_np(error)) {
    text << description;
    return;
  }
  std::array<char, 16> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), error);
  text << "error " << std::string_view(digits.data(), static_cast<std::size_t>(written.ptr - digits.data()));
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
  result.standardOutput.assign(static_cast<const char*>(out), outSize);
  result.standardError.assign(static_cast<const char*>(err), errSize);
  return 0;
}

}  // namespace

ConnectOutcome connectToHelper(const char* socketPath) noexcept {
  ConnectOutcome outcome;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = socketPath == nullptr ? 0 : std::strlen(socketPath);
  if (length == 0 || length >= sizeof address.sun_path) {
    outcome.error = length == 0 ? EINVAL : ENAMETOOLONG;
    return outcome;
  }
  std::memcpy(address.sun_path, socketPath, length);
  outcome.socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!outcome.socket) {
    outcome.error = errno;
  } else if (::connect(outcome.socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    outcome.error = errno;
    outcome.socket.reset();
  }
  return outcome;
}

CallFailure describeConnectFailure(int error, const char* socketPath, std::span<char> text) noexcept {
  FixedText out(text);
  const std::string_view socket = socketPath == nullptr ? "" : socketPath;
  switch (error) {
    case ENOENT:
      out << "the helper is not running: no socket at " << socket;
      return CallFailure::notRunning;
    case ECONNREFUSED:
      out << "the helper is not running: nothing answers on " << socket;
      return CallFailure::notRunning;
    case EACCES:
    case EPERM:
      out << "no permission to connect to " << socket;
      return CallFailure::noPermission;
    default:
      out << "cannot reach the helper at " << socket << ": ";
      appendErrorText(out, error);
      return CallFailure::failed;
  }
}

CallOutcome explainConnectFailure(int error, const char* socketPath) {
  std::array<char, 512> text{};
  const CallFailure kind = describeConnectFailure(error, socketPath, text);
  CallOutcome outcome = failure(kind, text.data());
  // Root's socket file, and no one on it: a helper was there and ended.
  if (error == ECONNREFUSED && socketPath != nullptr && helperEnded(socketPath)) {
    outcome.problem += "; if the helper ended or refused to start, its journal says why: ";
    outcome.problem += helperJournal;
  }
  return outcome;
}

CallOutcome callHelper(process::UniqueFd connection, const HelperCall& call, std::uint64_t timeoutMicroseconds) {
  const RunCall* run = std::get_if<RunCall>(&call);
  const std::string helperPath = peerPathOf(connection.get());
  BusPtr bus;
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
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
    r = sd_bus_call(bus.get(), request.get(), timeoutMicroseconds, &error, &rawReply);
  }
  const MessagePtr reply(rawReply);
  if (r < 0) {
    return explainCallFailure(r, &error, timeoutMicroseconds, helperPath);
  }
  CallOutcome outcome;
  if (run != nullptr && (r = readRunReply(reply.get(), outcome.result)) < 0) {
    return failure(CallFailure::failed, std::string("malformed reply from the helper: ") + std::strerror(-r));
  }
  return outcome;
}

}  // namespace ulmik::ipc
