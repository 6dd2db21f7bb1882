// libulmik-client for C++: the C API of <ulmik/client.h> with owned
// strings and descriptors. Header-only, C++17 or later.
//
// Errors are values, not exceptions: every call returns a Result<T>, which
// holds either the value or an Error (code and message), as
// std::expected would. A helper that is not running or a program that is
// not admitted is an everyday outcome for a GUI, not an exceptional one.
//
//   ulmik::HelperClient helper;                    // through the installed client
//   auto reply = helper.run("/usr/bin/cpuctl", {"list"});
//   if (!reply) show(reply.error().message);
//
// A signed setgid program uses ulmik::Connection instead (in-process).
#ifndef ULMIK_CLIENT_HPP
#define ULMIK_CLIENT_HPP

#include <ulmik/client.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ulmik {

struct Error {
  ulmik_client_error_code code = ULMIK_CLIENT_OK;
  std::string message;
};

// The value of a call, or why there is none.
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  [[nodiscard]] bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  [[nodiscard]] const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// A call with nothing to return but success.
struct Done {};

struct Reply {
  std::int64_t status = -1;
  ulmik_marker marker = ULMIK_MARKER_NONE;
  std::string standardOutput;
  std::string standardError;

  // A refusal or failure of the helper (status -1 with a marker), rather
  // than a tool that ran.
  [[nodiscard]] bool failed() const { return marker != ULMIK_MARKER_NONE; }
  // "policy_denied: refused by the helper's command policy", or for a tool
  // that could not be started, its reason.
  [[nodiscard]] std::string explanation() const {
    if (marker == ULMIK_MARKER_LAUNCH_FAILED) {
      return std::string(ulmik_marker_explanation(marker)) + ": " + standardError;
    }
    return std::string(ulmik_marker_name(marker)) + ": " + ulmik_marker_explanation(marker);
  }
};

namespace detail {

inline Error errorOf(const ulmik_client_error& error) { return Error{error.code, error.message}; }

inline std::vector<const char*> pointersTo(const std::vector<std::string>& arguments) {
  std::vector<const char*> pointers;
  pointers.reserve(arguments.size());
  for (const std::string& argument : arguments) {
    pointers.push_back(argument.c_str());
  }
  return pointers;
}

// The C API takes C strings, which would end a std::string at an embedded
// NUL without a word; such a word is refused instead, as the library
// refuses one that is not UTF-8.
inline std::optional<Error> refuseEmbeddedNul(const std::string& path, const std::vector<std::string>& arguments) {
  const auto refusal = [](const std::string& what) {
    return Error{ULMIK_CLIENT_INVALID_ARGUMENT, what + " contains a NUL byte: D-Bus strings cannot"};
  };
  if (path.find('\0') != std::string::npos) {
    return refusal("the path");
  }
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i].find('\0') != std::string::npos) {
      return refusal("argument " + std::to_string(i + 1));
    }
  }
  return std::nullopt;
}

// Takes the C reply's bytes into a Reply and frees them.
inline Reply take(ulmik_client_reply& reply) {
  Reply taken;
  taken.status = reply.status;
  taken.marker = reply.marker;
  if (reply.standard_output_size > 0) {
    taken.standardOutput.assign(reinterpret_cast<const char*>(reply.standard_output), reply.standard_output_size);
  }
  if (reply.standard_error_size > 0) {
    taken.standardError.assign(reinterpret_cast<const char*>(reply.standard_error), reply.standard_error_size);
  }
  ulmik_client_reply_free(&reply);
  return taken;
}

}  // namespace detail

// Calls through the installed setgid client (ulmik-helper-client); for
// every program that is not itself installed as the client is. The
// calling process never holds the client group.
class HelperClient {
 public:
  // `client`: the path of ulmik-helper-client; empty means the installed one.
  explicit HelperClient(std::string client = {}) : client_(std::move(client)) {}

  [[nodiscard]] Result<Done> ping() const {
    ulmik_client_error error{};
    if (ulmik_client_ping(clientPath(), &error) != ULMIK_CLIENT_OK) {
      return detail::errorOf(error);
    }
    return Done{};
  }

  // `input` (a passphrase, say) goes to the tool's standard input; without
  // it the tool's standard input is empty.
  [[nodiscard]] Result<Reply> run(const std::string& path, const std::vector<std::string>& arguments,
                                  const std::optional<std::string>& input = std::nullopt) const {
    if (std::optional<Error> refused = detail::refuseEmbeddedNul(path, arguments)) {
      return std::move(*refused);
    }
    const std::vector<const char*> pointers = detail::pointersTo(arguments);
    ulmik_client_reply reply{};
    ulmik_client_error error{};
    const ulmik_client_error_code code =
        input ? ulmik_client_run_with_input(clientPath(), path.c_str(), pointers.data(), pointers.size(), input->data(),
                                            input->size(), &reply, &error)
              : ulmik_client_run(clientPath(), path.c_str(), pointers.data(), pointers.size(), &reply, &error);
    if (code != ULMIK_CLIENT_OK) {
      return detail::errorOf(error);
    }
    return detail::take(reply);
  }

 private:
  [[nodiscard]] const char* clientPath() const { return client_.empty() ? nullptr : client_.c_str(); }
  std::string client_;
};

// One connection of a signed setgid program to the helper (in-process).
// connect() does only socket() and a bounded connect() (10 s while the
// helper's queue of waiting connections is full) and allocates nothing, so the
// caller raises its group around connect() alone, drops it, and then
// take()s the Connection (or the Error) from the Attempt; the call needs no
// privilege. open() is both steps at once, for a caller that holds no
// group. The descriptor is closed by the call, or by the destructor if no
// call is made.
class Connection {
 public:
  class Attempt;
  [[nodiscard]] static Attempt connect(const char* socketPath = nullptr) noexcept;
  [[nodiscard]] static Result<Connection> open(const std::string& socketPath = {});

  Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Connection& operator=(Connection&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  // One call per connection; each takes the connection.
  [[nodiscard]] Result<Done> ping() && {
    ulmik_client_error error{};
    if (ulmik_client_ping_on(std::exchange(fd_, -1), &error) != ULMIK_CLIENT_OK) {
      return detail::errorOf(error);
    }
    return Done{};
  }

  [[nodiscard]] Result<Reply> run(const std::string& path, const std::vector<std::string>& arguments,
                                  const std::optional<std::string>& input = std::nullopt) && {
    if (std::optional<Error> refused = detail::refuseEmbeddedNul(path, arguments)) {
      close();  // the call takes the connection, whatever the outcome
      return std::move(*refused);
    }
    const std::vector<const char*> pointers = detail::pointersTo(arguments);
    ulmik_client_reply reply{};
    ulmik_client_error error{};
    if (ulmik_client_run_on(std::exchange(fd_, -1), path.c_str(), pointers.data(), pointers.size(),
                            input ? input->data() : nullptr, input ? input->size() : 0, &reply,
                            &error) != ULMIK_CLIENT_OK) {
      return detail::errorOf(error);
    }
    return detail::take(reply);
  }

 private:
  explicit Connection(int fd) : fd_(fd) {}
  void close() {
    if (fd_ >= 0) {
      // Closing cannot be retried on Linux, whatever it returns.
      static_cast<void>(::close(std::exchange(fd_, -1)));
    }
  }
  int fd_ = -1;
};

// The outcome of Connection::connect(): the descriptor, or the C API's
// error with its text in a fixed buffer, until take() makes the Result.
class Connection::Attempt {
 public:
  Attempt(Attempt&& other) noexcept : fd_(std::exchange(other.fd_, -1)), error_(other.error_) {}
  Attempt& operator=(Attempt&&) = delete;
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  ~Attempt() {
    if (fd_ >= 0) {
      static_cast<void>(::close(fd_));  // never taken: no call was made
    }
  }

  [[nodiscard]] Result<Connection> take() && {
    if (fd_ < 0) {
      return detail::errorOf(error_);
    }
    return Connection(std::exchange(fd_, -1));
  }

 private:
  friend class Connection;
  Attempt() = default;
  int fd_ = -1;
  ulmik_client_error error_{};
};

inline Connection::Attempt Connection::connect(const char* socketPath) noexcept {
  Attempt attempt;
  static_cast<void>(ulmik_client_connect(socketPath, &attempt.fd_, &attempt.error_));
  return attempt;
}

inline Result<Connection> Connection::open(const std::string& socketPath) {
  return connect(socketPath.empty() ? nullptr : socketPath.c_str()).take();
}

}  // namespace ulmik

#endif  // ULMIK_CLIENT_HPP
