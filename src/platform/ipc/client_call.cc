#include "platform/ipc/client_call.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>

#include "build/build_settings.h"
#include "contract/helper_contract.h"
#include "platform/ipc/connection_count.h"
#include "platform/ipc/dbus_message.h"
#include "platform/ipc/user_shares.h"

namespace ulmik::ipc {
namespace {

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

CallOutcome explainCallFailure(int error, std::uint64_t timeoutMicroseconds, const std::string& socketPath = {}) {
  switch (error) {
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
      return failure(CallFailure::failed, std::string("cannot reach the helper: ") + std::strerror(error));
  }
}

// The connection's bytes both ways, each wait bounded by the call's
// deadline: the socket is used without blocking, so a helper that stops
// reading or writing costs the deadline, never a hang. Functions return 0
// or an errno value; the end of the stream is ECONNRESET, as a reset is.
class Wire {
 public:
  using Clock = std::chrono::steady_clock;
  Wire(int socket, Clock::time_point deadline) : socket_(socket), deadline_(deadline) {}

  int send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
      } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
        return errno;
      } else if (const int r = wait(POLLOUT); r != 0) {
        return r;
      }
    }
    return 0;
  }

  // One line of the authentication, without its "\r\n".
  int readLine(std::string& line) {
    // The server's lines are short; a longer one is no D-Bus server's.
    constexpr std::size_t longestLine = std::size_t{16} * 1024;
    std::size_t end = 0;
    while ((end = pending_.find("\r\n")) == std::string::npos) {
      if (pending_.size() > longestLine) {
        return EPROTO;
      }
      std::array<char, 256> buffer{};
      const int got = receive(buffer.data(), buffer.size());
      if (got < 0) {
        return -got;
      }
      pending_.append(buffer.data(), static_cast<std::size_t>(got));
    }
    line = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    return 0;
  }

  // `count` more bytes onto `into`: first what an earlier read left over,
  // then read into place, never beyond them.
  int readExactly(std::size_t count, std::string& into) {
    const std::size_t early = std::min(count, pending_.size());
    into.append(pending_, 0, early);
    pending_.erase(0, early);
    std::size_t have = into.size();
    into.resize(have + count - early);
    while (have < into.size()) {
      const int got = receive(into.data() + have, into.size() - have);
      if (got < 0) {
        return -got;
      }
      have += static_cast<std::size_t>(got);
    }
    return 0;
  }

 private:
  // Bytes read (at least one), or minus an errno value. The deadline is
  // looked at before every read, not only in a wait: a peer that keeps
  // sending (lines that are no answer, messages that are no reply) never
  // leaves the socket empty for a wait to find.
  int receive(char* into, std::size_t size) {
    constexpr std::size_t mostAtOnce = 1U << 20U;
    for (;;) {
      if (Clock::now() >= deadline_) {
        return -ETIMEDOUT;
      }
      const ssize_t got = ::recv(socket_, into, std::min(size, mostAtOnce), MSG_DONTWAIT);
      if (got > 0) {
        return static_cast<int>(got);
      }
      if (got == 0) {
        return -ECONNRESET;
      }
      if (errno != EAGAIN && errno != EINTR) {
        return -errno;
      }
      if (const int r = wait(POLLIN); r != 0) {
        return -r;
      }
    }
  }

  int wait(short events) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) {
        return ETIMEDOUT;
      }
      pollfd watched{socket_, events, 0};
      const int r = ::poll(&watched, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (r > 0) {
        return 0;  // readable, writable or hung up: the next call says which
      }
      if (r < 0 && errno != EINTR) {
        return errno;
      }
    }
  }

  int socket_;
  Clock::time_point deadline_;
  std::string pending_;
};

// SASL EXTERNAL with the socket's own credentials, as sd-bus sends it:
// the three lines at once, then the server's answer up to its OK. Any
// other answer (REJECTED, ERROR) is a refusal, as a closed connection is.
int authenticate(Wire& wire) {
  using namespace std::string_view_literals;
  if (const int r = wire.send("\0AUTH EXTERNAL\r\nDATA\r\nBEGIN\r\n"sv); r != 0) {
    return r;
  }
  std::string line;
  for (;;) {
    if (const int r = wire.readLine(line); r != 0) {
      return r;
    }
    if (line.starts_with("OK ")) {
      return 0;
    }
    if (line != "DATA") {
      return ECONNRESET;
    }
  }
}

const char* methodOf(const HelperCall& call) {
  if (const auto* run = std::get_if<RunCall>(&call)) {
    return run->input ? contract::runExecutableWithInputMethod : contract::runExecutableMethod;
  }
  return contract::pingMethod;
}

dbus::Body bodyOf(const HelperCall& call) {
  dbus::Body body;
  if (const auto* run = std::get_if<RunCall>(&call)) {
    body.appendString(run->path);
    body.appendStringArray(run->arguments);
    if (run->input) {
      body.appendByteArray(*run->input);
    }
  }
  return body;
}

// Why `call` cannot be sent: its first word that is no D-Bus string, or
// its size; none when it can.
std::optional<std::string> whyNotSent(const HelperCall& call, const dbus::Body& body) {
  if (const auto* run = std::get_if<RunCall>(&call)) {
    if (std::optional<std::string> problem = whyNotCarried(*run)) {
      return problem;
    }
  }
  return body.tooLarge();
}

constexpr std::uint32_t callSerial = 1;

// The reply to our call, anything else the helper might send skipped; or
// an errno value, or why the bytes are no D-Bus message.
struct Received {
  int error = 0;
  std::string problem;
  std::string bytes;
  dbus::Message message;  // views into `bytes`
};
void receiveReply(Wire& wire, Received& received) {
  for (;;) {
    received.bytes.clear();
    if ((received.error = wire.readExactly(dbus::fixedHeaderSize, received.bytes)) != 0) {
      return;
    }
    const auto size = dbus::messageSize(received.bytes);
    if (const auto* problem = std::get_if<std::string>(&size)) {
      received.problem = *problem;
      return;
    }
    const std::size_t rest = std::get<std::size_t>(size) - dbus::fixedHeaderSize;
    if ((received.error = wire.readExactly(rest, received.bytes)) != 0) {
      return;
    }
    auto parsed = dbus::parseMessage(received.bytes);
    if (auto* problem = std::get_if<std::string>(&parsed)) {
      received.problem = std::move(*problem);
      return;
    }
    received.message = std::get<dbus::Message>(parsed);
    const bool answer = received.message.type == dbus::Message::Type::methodReturn ||
                        received.message.type == dbus::Message::Type::error;
    if (answer && received.message.replySerial == callSerial) {
      return;
    }
  }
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

}  // namespace

std::optional<std::string> whyNotCarried(const RunCall& call) {
  if (auto problem = dbus::whyNotDbusString(call.path, "the path")) {
    return problem;
  }
  for (std::size_t i = 0; i < call.arguments.size(); ++i) {
    if (auto problem = dbus::whyNotDbusString(call.arguments[i], "argument " + std::to_string(i + 1))) {
      return problem;
    }
  }
  return std::nullopt;
}

namespace {

// SO_SNDTIMEO bounds a blocking connect() on a Unix socket: the wait for
// room in the listener's queue. Zero means no bound.
int setSendTimeout(int socket, std::chrono::milliseconds bound) noexcept {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound);
  const timeval value{static_cast<time_t>(seconds.count()),
                      static_cast<suseconds_t>(std::chrono::microseconds(bound - seconds).count())};
  return ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// A blocking connect() whose wait for room in the listener's queue ends at
// `deadline`; 0 or an errno value. Under a send timeout a signal ends the
// wait with EINTR (without one the kernel restarts it), so the connect is
// made again for the time left, and a deadline that has passed is the
// kernel's own EAGAIN. The socket leaves with no send timeout: the call
// after the connect waits without blocking, bounded by its own deadline.
int connectBy(int socket, const sockaddr_un& address, std::chrono::steady_clock::time_point deadline) noexcept {
  for (bool first = true;; first = false) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) {
      if (!first) {
        return EAGAIN;
      }
      left = std::chrono::milliseconds(1);  // a bound of zero or less still tries once
    }
    if (setSendTimeout(socket, left) != 0) {
      return errno;
    }
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return setSendTimeout(socket, std::chrono::milliseconds(0)) == 0 ? 0 : errno;
    }
    if (errno != EINTR) {
      return errno;
    }
  }
}

}  // namespace

ConnectOutcome connectToHelper(const char* socketPath, std::chrono::milliseconds bound) noexcept {
  ConnectOutcome outcome;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = socketPath == nullptr ? 0 : std::strlen(socketPath);
  if (length == 0 || length >= sizeof address.sun_path) {
    outcome.error = length == 0 ? EINVAL : ENAMETOOLONG;
    return outcome;
  }
  std::memcpy(address.sun_path, socketPath, length);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  outcome.socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  outcome.error = outcome.socket ? connectBy(outcome.socket.get(), address, deadline) : errno;
  if (outcome.error != 0) {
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
    case EAGAIN:
      out << "the helper is busy or not responding: its queue of connections waiting to be accepted stayed full "
             "until the connect timed out; try again later";
      return CallFailure::notAdmitted;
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
  const dbus::Body body = bodyOf(call);
  if (std::optional<std::string> problem = whyNotSent(call, body)) {
    return failure(CallFailure::failed, "cannot send the request: " + *problem);
  }
  const std::string helperPath = peerPathOf(connection.get());
  Wire wire(connection.get(), Wire::Clock::now() + std::chrono::microseconds(timeoutMicroseconds));
  int r = authenticate(wire);
  if (r == 0) {
    const dbus::CallHeader header{callSerial, contract::objectPath, contract::interfaceName, methodOf(call)};
    r = wire.send(dbus::encodeMethodCall(header, body));
  }
  Received received;
  if (r == 0) {
    receiveReply(wire, received);
    r = received.error;
  }
  if (r != 0) {
    return explainCallFailure(r, timeoutMicroseconds, helperPath);
  }
  if (!received.problem.empty()) {
    return failure(CallFailure::failed, "malformed reply from the helper: " + received.problem);
  }
  const dbus::Message& reply = received.message;
  if (reply.type == dbus::Message::Type::error) {
    return failure(CallFailure::failed,
                   "the helper refused the call: " + reply.errorName + ": " + dbus::errorMessageOf(reply));
  }
  CallOutcome outcome;
  if (std::holds_alternative<RunCall>(call)) {
    const auto run = dbus::readRunReply(reply);
    if (const auto* problem = std::get_if<std::string>(&run)) {
      return failure(CallFailure::failed, "malformed reply from the helper: " + *problem);
    }
    const auto& values = std::get<dbus::RunReplyBody>(run);
    outcome.result.status = values.status;
    outcome.result.standardOutput.assign(values.standardOutput);
    outcome.result.standardError.assign(values.standardError);
  }
  return outcome;
}

}  // namespace ulmik::ipc
