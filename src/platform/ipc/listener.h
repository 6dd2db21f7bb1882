// The helper's listening socket and its accept loop: the entry of
// platform/ipc, which holds everything that speaks D-Bus (peer-to-peer over
// sd-bus; no sd-bus header leaves this folder).
//
// Errors in platform/ipc are exceptions: what cannot be done throws
// (std::system_error with the bus library's or the kernel's errno,
// std::runtime_error with a reason where there is more to say). What is an
// answer rather than a failure is a return value: a user over its share, a
// deadline that passed, a peer the kernel cannot name. Connection::serve
// throws nothing: a connection that fails ends, the helper goes on.
//
// Under systemd the socket comes from socket activation (sd_listen_fds,
// which also removes the LISTEN_* variables, so children never see them).
// Started by hand, the helper binds /run/<helperIdentifier>.sock itself:
// root-owned, mode 0666 (admission, not file permissions, decides who is
// served); a stale socket file is replaced, a live helper is an error.
#pragma once

#include <string>

#include "platform/ipc/connection.h"
#include "platform/ipc/user_shares.h"
#include "platform/process/unique_fd.h"
#include "platform/process/user_namespace.h"

namespace ulmik::ipc {

class ListenerDelegate {
 public:
  virtual ~ListenerDelegate() = default;
  // Called on the connection's own thread before any message is read. To
  // accept, configure and resume the connection and answer true.
  virtual bool shouldAcceptNewConnection(Connection& connection) = 0;
};

class Listener {
 public:
  // Throws std::runtime_error with a clear message when no socket can be had.
  explicit Listener(const std::string& socketPath, UserShares::Limits limits = {});

  void setDelegate(ListenerDelegate* delegate) { delegate_ = delegate; }
  void resume() { resumed_ = true; }

  // Accepts connections forever, each served on a thread of its own.
  [[noreturn]] void run();

 private:
  process::UniqueFd socket_;
  UserShares shares_;
  const process::NamespaceIdentity userNamespace_ = process::ownUserNamespace();
  ListenerDelegate* delegate_ = nullptr;
  bool resumed_ = false;
};

}  // namespace ulmik::ipc
