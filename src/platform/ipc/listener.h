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
//
// One helper per socket path: each instance, socket-activated or not,
// holds an exclusive flock(2) on the lock file beside the socket
// (/run/<helperIdentifier>.lock) for its whole life. A second instance
// finds the lock taken and stops with an error, without connecting to the
// first (which would log it as an unauthorized client). The socket file is
// replaced only when no instance holds the lock and no listening socket is
// bound to it (the kernel's sock_diag is asked, so a socket that systemd's
// socket unit holds is never replaced either).
//
// On SIGTERM or SIGINT (once stopOnTerminationSignals was called) run()
// returns; the socket the helper bound itself is removed when the listener
// ends, if the path still names that very file. A socket passed by socket
// activation is never removed: it belongs to the socket unit.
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
  // Called on the accept loop for a connection closed at once for want of
  // a slot (`shareUser`: the key of its share), before it is closed; must
  // not block. Nothing is read from or written to it either way.
  virtual void connectionOverShare(const Peer& /*peer*/, uid_t /*shareUser*/, UserShares::Full /*full*/) {}
};

class Listener {
 public:
  // Throws std::runtime_error with a clear message when no socket can be had.
  explicit Listener(const std::string& socketPath, UserShares::Limits limits = {});

  void setDelegate(ListenerDelegate* delegate) { delegate_ = delegate; }
  void resume() { resumed_ = true; }

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Blocks SIGTERM and SIGINT in the calling thread and takes them through
  // a signalfd instead, so that run() returns on either. Call before any
  // other thread starts (threads inherit the blocked mask).
  void stopOnTerminationSignals();

  // Accepts connections, each served on a thread of its own, until a
  // termination signal arrives (if asked for; else for ever). Returns the
  // signal. Connections in flight are not waited for.
  int run();

  // Where it listens, and whether the socket came from socket activation.
  [[nodiscard]] const std::string& socketPath() const { return path_; }
  [[nodiscard]] bool socketActivated() const { return activated_; }

  // Removes the socket file now if the helper bound it and the path still
  // names it (the destructor does the same).
  void removeOwnSocket();

 private:
  // Until a connection waits or a termination signal came (returned).
  [[nodiscard]] int waitForConnection() const;
  // Tells the delegate of a connection closed for want of a slot.
  void reportOverShare(const Peer& peer, uid_t shareUser, UserShares::Full full) const;
  // One accepted connection: closed at once over its user's share, else
  // served on a thread of its own.
  void takeConnection(process::UniqueFd client);

  process::UniqueFd lock_;
  process::UniqueFd socket_;
  process::UniqueFd signals_;
  std::string path_;
  bool activated_ = false;
  dev_t boundDevice_ = 0;  // the file bound, 0 when none
  ino_t boundInode_ = 0;
  UserShares shares_;
  const process::NamespaceIdentity userNamespace_ = process::ownUserNamespace();
  ListenerDelegate* delegate_ = nullptr;
  bool resumed_ = false;
};

}  // namespace ulmik::ipc
