// A connection may stay idle between messages, but not hold the helper
// with an authentication or a message that does not come whole.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "contract/helper_contract.h"
#include "served_connection.h"

namespace ulmik::service {
namespace {

using namespace std::chrono_literals;

constexpr ipc::ConnectionDeadlines shortDeadlines{.firstMessage = 300ms, .message = 300ms, .reply = 300ms};

// Answers every run with 60 MiB of output: more than a socket holds (the
// bus library enlarges its send buffer to 8 MiB).
class LargeReplies final : public UlmikPrivilegedHelperXPCProtocol {
 public:
  void pingWithReply(const std::function<void()>& reply) override { reply(); }
  void runExecutableAtPath(std::string_view path, std::span<const std::string> arguments,
                           const runner::ReplyHandler& reply) override {
    runExecutableAtPath(path, arguments, std::nullopt, reply);
  }
  void runExecutableAtPath(std::string_view /*path*/, std::span<const std::string> /*arguments*/,
                           std::optional<std::string_view> /*standardInputData*/,
                           const runner::ReplyHandler& reply) override {
    runner::RunReply result;
    result.status = 0;
    result.standardOutput.append(std::string(std::size_t{60} << 20U, 'x'));
    reply(std::move(result));
  }
};

// A served connection with short deadlines; the test is the peer.
class DeadlinePeer : public ServedConnection {
 public:
  explicit DeadlinePeer(
      std::shared_ptr<UlmikPrivilegedHelperXPCProtocol> tool = std::make_shared<UlmikPrivilegedHelperTool>())
      : ServedConnection(std::move(tool), shortDeadlines) {}

  bool ping() {
    sd_bus_message* reply = nullptr;
    sd_bus_error error{};
    const int r = sd_bus_call_method(bus(), nullptr, contract::objectPath, contract::interfaceName,
                                     contract::pingMethod, &error, &reply, "");
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return r >= 0;
  }
  // Asks for a run and never reads the reply.
  bool sendRunAndStopReading() {
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus(), &call, nullptr, contract::objectPath, contract::interfaceName,
                                           contract::runExecutableMethod);
    r = r < 0 ? r : sd_bus_message_append(call, "s", "/usr/bin/cpuctl");
    r = r < 0 ? r : sd_bus_message_append(call, "as", 1, "list");
    std::uint64_t cookie = 0;  // with a cookie: a reply is expected
    r = r < 0 ? r : sd_bus_send(bus(), call, &cookie);
    r = r < 0 ? r : sd_bus_flush(bus());
    sd_bus_message_unref(call);
    return r >= 0;
  }
  // The first bytes of a method call whose body never comes.
  void sendHalfAMessage() const {
    const unsigned char header[16] = {'l', 1, 0, 1, 0, 0, 0x10, 0, 99, 0, 0, 0, 0, 0, 0, 0};  // 1 MiB body
    ASSERT_EQ(::send(peer(), header, sizeof header, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof header));
  }
};

TEST(ConnectionDeadlines, SilentPeerIsClosed) {
  DeadlinePeer connection;
  EXPECT_TRUE(connection.closedWithin(10s));
}

TEST(ConnectionDeadlines, AuthenticatedPeerWithoutAFirstMessageIsClosed) {
  DeadlinePeer connection;
  ASSERT_TRUE(connection.authenticate());
  EXPECT_TRUE(connection.closedWithin(10s));
}

TEST(ConnectionDeadlines, IdleBetweenMessagesIsAllowed) {
  DeadlinePeer connection;
  ASSERT_TRUE(connection.authenticate());
  ASSERT_TRUE(connection.ping());
  EXPECT_FALSE(connection.closedWithin(1s)) << "idle for three times the message deadline";
  EXPECT_TRUE(connection.ping());
}

TEST(ConnectionDeadlines, HalfAMessageIsClosed) {
  DeadlinePeer connection;
  ASSERT_TRUE(connection.authenticate());
  ASSERT_TRUE(connection.ping());
  connection.sendHalfAMessage();
  EXPECT_TRUE(connection.closedWithin(10s));
}

TEST(ConnectionDeadlines, PeerThatStopsReadingItsReplyIsClosed) {
  DeadlinePeer connection(std::make_shared<LargeReplies>());
  ASSERT_TRUE(connection.authenticate());
  ASSERT_TRUE(connection.sendRunAndStopReading());
  EXPECT_TRUE(connection.closedWithin(10s));
}

}  // namespace
}  // namespace ulmik::service
