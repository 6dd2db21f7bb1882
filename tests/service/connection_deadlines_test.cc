// A connection may stay idle between messages, but not hold the helper
// with an authentication or a message that does not come whole.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "platform/ipc/connection.h"
#include "service/helper_protocol.h"

namespace ulmik::service {
namespace {

using namespace std::chrono_literals;

constexpr ipc::ConnectionDeadlines shortDeadlines{.firstMessage = 300ms, .message = 300ms, .reply = 300ms};

// Answers every run with 60 MiB of output: more than a socket holds (the
// bus library enlarges its send buffer to 8 MiB).
class LargeReplies final : public ipc::ExportedObject {
 public:
  void ping(const std::function<void()>& reply) override { reply(); }
  void run(std::string_view /*path*/, std::span<const std::string> /*arguments*/,
           std::optional<std::string_view> /*standardInput*/,
           const std::function<void(const ipc::RunReplyBytes&)>& reply) override {
    const std::string output(std::size_t{60} << 20U, 'x');
    reply({0, output, {}});
  }
};

// A served connection on one end of a socket pair; the test is the peer.
class ServedConnection {
 public:
  explicit ServedConnection(
      std::shared_ptr<ipc::ExportedObject> object = std::make_shared<UlmikPrivilegedHelperTool>()) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = fds[1];
    connection_ = std::make_unique<ipc::Connection>(process::UniqueFd(fds[0]), ipc::Peer{});
    connection_->setDeadlines(shortDeadlines);
    connection_->setExportedInterface(makeHelperInterface());
    connection_->setExportedObject(std::move(object));
    connection_->resume();
    served_ = std::async(std::launch::async, [this] { connection_->serve(); });
  }
  ~ServedConnection() {
    if (bus_ != nullptr) {
      sd_bus_flush_close_unref(bus_);
    } else {
      ::close(peer_);
    }
    served_.wait();
  }
  ServedConnection(const ServedConnection&) = delete;
  ServedConnection& operator=(const ServedConnection&) = delete;

  // Authenticates as a standard client would (the bus owns the socket now).
  bool authenticate() {
    return sd_bus_new(&bus_) >= 0 && sd_bus_set_fd(bus_, peer_, peer_) >= 0 && sd_bus_start(bus_) >= 0;
  }
  bool ping() {
    sd_bus_message* reply = nullptr;
    sd_bus_error error{};
    const int r = sd_bus_call_method(bus_, nullptr, std::string(helperObjectPath).c_str(),
                                     std::string(helperInterfaceName).c_str(), "Ping", &error, &reply, "");
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return r >= 0;
  }
  // Asks for a run and never reads the reply.
  bool sendRunAndStopReading() {
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &call, nullptr, std::string(helperObjectPath).c_str(),
                                           std::string(helperInterfaceName).c_str(), "RunExecutable");
    r = r < 0 ? r : sd_bus_message_append(call, "s", "/usr/bin/cpuctl");
    r = r < 0 ? r : sd_bus_message_append(call, "as", 1, "list");
    std::uint64_t cookie = 0;  // with a cookie: a reply is expected
    r = r < 0 ? r : sd_bus_send(bus_, call, &cookie);
    r = r < 0 ? r : sd_bus_flush(bus_);
    sd_bus_message_unref(call);
    return r >= 0;
  }
  // The first bytes of a method call whose body never comes.
  void sendHalfAMessage() const {
    const unsigned char header[16] = {'l', 1, 0, 1, 0, 0, 0x10, 0, 99, 0, 0, 0, 0, 0, 0, 0};  // 1 MiB body
    ASSERT_EQ(::send(peer_, header, sizeof header, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof header));
  }
  // Whether the helper's end has closed the connection within `wait`.
  [[nodiscard]] bool closedWithin(std::chrono::milliseconds wait) const {
    return served_.wait_for(wait) == std::future_status::ready;
  }

 private:
  int peer_ = -1;
  sd_bus* bus_ = nullptr;
  std::unique_ptr<ipc::Connection> connection_;
  std::future<void> served_;
};

TEST(ConnectionDeadlines, SilentPeerIsClosed) {
  ServedConnection connection;
  EXPECT_TRUE(connection.closedWithin(10s));
}

TEST(ConnectionDeadlines, AuthenticatedPeerWithoutAFirstMessageIsClosed) {
  ServedConnection connection;
  ASSERT_TRUE(connection.authenticate());
  EXPECT_TRUE(connection.closedWithin(10s));
}

TEST(ConnectionDeadlines, IdleBetweenMessagesIsAllowed) {
  ServedConnection connection;
  ASSERT_TRUE(connection.authenticate());
  ASSERT_TRUE(connection.ping());
  EXPECT_FALSE(connection.closedWithin(1s)) << "idle for three times the message deadline";
  EXPECT_TRUE(connection.ping());
}

TEST(ConnectionDeadlines, HalfAMessageIsClosed) {
  ServedConnection connection;
  ASSERT_TRUE(connection.authenticate());
  ASSERT_TRUE(connection.ping());
  connection.sendHalfAMessage();
  EXPECT_TRUE(connection.closedWithin(10s));
}

TEST(ConnectionDeadlines, PeerThatStopsReadingItsReplyIsClosed) {
  ServedConnection connection(std::make_shared<LargeReplies>());
  ASSERT_TRUE(connection.authenticate());
  ASSERT_TRUE(connection.sendRunAndStopReading());
  EXPECT_TRUE(connection.closedWithin(10s));
}

}  // namespace
}  // namespace ulmik::service
