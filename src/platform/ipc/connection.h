// One accepted client connection: its peer, and, once admitted, its own
// peer-to-peer D-Bus server serving its messages one after another on its
// own thread, with the methods of its exported interface.
#pragma once

#include <chrono>
#include <optional>

#include "platform/ipc/exported_interface.h"
#include "platform/ipc/peer.h"
#include "platform/ipc/user_shares.h"
#include "platform/process/unique_fd.h"

namespace ulmik::ipc {

// How long a peer may take. Between messages a connection may stay idle as
// long as it likes (clients keep one); what it may not do is hold the
// helper's memory or thread with something half sent.
struct ConnectionDeadlines {
  // From accept until authentication is done and the first message is whole.
  std::chrono::milliseconds firstMessage{std::chrono::seconds(10)};
  // From the first byte of a later message until it is whole.
  std::chrono::milliseconds message{std::chrono::seconds(30)};
  // From the moment a reply could not be sent whole at once until the peer
  // has read it all: a peer that stops reading must not pin its replies'
  // memory (up to 127 MiB each) for ever.
  std::chrono::milliseconds reply{std::chrono::seconds(30)};
};

class Connection {
 public:
  Connection(process::UniqueFd socket, Peer peer) : socket_(std::move(socket)), peer_(std::move(peer)) {}

  [[nodiscard]] pid_t processIdentifier() const { return peer_.processIdentifier; }
  [[nodiscard]] gid_t groupIdentifier() const { return peer_.groupIdentifier; }
  [[nodiscard]] uid_t userIdentifier() const { return peer_.userIdentifier; }
  [[nodiscard]] int processDescriptor() const { return peer_.pidfd.get(); }
  // The key its user's share is counted under: the uid, or one key for
  // every peer of another user namespace (UserShares::otherNamespaces).
  [[nodiscard]] uid_t shareUser() const { return share_ ? share_->user() : peer_.userIdentifier; }
  // The socket, until serve() hands it to the bus, which keeps the same
  // descriptor open until serve() returns: a method answered meanwhile may
  // watch it (for the peer hanging up), never read or close it.
  [[nodiscard]] int socketDescriptor() const { return socket_.get(); }

  // The connection's place among its user's connections; its messages then
  // take turns with that user's other messages while they arrive.
  void attachShare(UserShares::Slot slot) { share_.emplace(std::move(slot)); }
  void setDeadlines(ConnectionDeadlines deadlines) { deadlines_ = deadlines; }

  void setExportedInterface(ExportedInterface interface) { interface_ = std::move(interface); }
  void resume() { resumed_ = true; }

  // Serves messages until the peer disconnects, misses a deadline or the
  // connection fails, whichever comes first; throws nothing. Does nothing
  // unless an interface is set and the connection resumed.
  void serve();

 private:
  process::UniqueFd socket_;
  Peer peer_;
  std::optional<UserShares::Slot> share_;
  ConnectionDeadlines deadlines_;
  std::optional<ExportedInterface> interface_;
  bool resumed_ = false;
};

}  // namespace ulmik::ipc
