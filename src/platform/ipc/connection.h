// One accepted client connection: its peer, and, once admitted, its own
// peer-to-peer D-Bus server (sd-bus) serving its messages one after another
// on its own thread.
#pragma once

#include <memory>
#include <optional>

#include "platform/ipc/exported_interface.h"
#include "platform/ipc/peer.h"
#include "platform/process/unique_fd.h"

namespace ulmik::ipc {

class Connection {
 public:
  Connection(process::UniqueFd socket, Peer peer) : socket_(std::move(socket)), peer_(std::move(peer)) {}

  [[nodiscard]] pid_t processIdentifier() const { return peer_.processIdentifier; }
  [[nodiscard]] int processDescriptor() const { return peer_.pidfd.get(); }

  void setExportedInterface(ExportedInterface interface) { interface_ = std::move(interface); }
  void setExportedObject(std::shared_ptr<ExportedObject> object) { object_ = std::move(object); }
  void resume() { resumed_ = true; }

  // Serves messages until the peer disconnects or the connection fails.
  // Does nothing unless the connection was configured and resumed.
  void serve();

 private:
  process::UniqueFd socket_;
  Peer peer_;
  std::optional<ExportedInterface> interface_;
  std::shared_ptr<ExportedObject> object_;
  bool resumed_ = false;
};

}  // namespace ulmik::ipc
