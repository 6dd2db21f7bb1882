// A connection serving the helper's interface on one end of a socket pair,
// on a thread of its own; the test is the peer on the other end.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>

#include "platform/ipc/connection.h"
#include "service/helper_protocol.h"

namespace ulmik::service {

class ServedConnection {
 public:
  explicit ServedConnection(
      std::shared_ptr<UlmikPrivilegedHelperXPCProtocol> tool = std::make_shared<UlmikPrivilegedHelperTool>(),
      ipc::ConnectionDeadlines deadlines = {}) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = fds[1];
    connection_ = std::make_unique<ipc::Connection>(process::UniqueFd(fds[0]), ipc::Peer{});
    connection_->setDeadlines(deadlines);
    connection_->setExportedInterface(makeHelperInterface(std::move(tool)));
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
  [[nodiscard]] sd_bus* bus() const { return bus_; }
  [[nodiscard]] int peer() const { return peer_; }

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

}  // namespace ulmik::service
