#include "platform/ipc/listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

namespace ulmik::ipc {
namespace {

constexpr int listenBacklog = 512;

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    throw std::runtime_error("socket path too long: " + path);
  }
  path.copy(address.sun_path, path.size());
  return address;
}

// True when something answers on the socket file.
bool isAnswering(const sockaddr_un& address) {
  const process::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return probe && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

process::UniqueFd bindSocket(const std::string& path) {
  const sockaddr_un address = addressOf(path);
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      throw std::runtime_error(path + " exists and is not a socket; not replacing it");
    }
    if (isAnswering(address)) {
      throw std::runtime_error("another helper is already answering on " + path);
    }
    ::unlink(path.c_str());  // stale, from a helper that ended
  }
  process::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(socket.get(), listenBacklog) != 0) {
    throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
  }
  return socket;
}

}  // namespace

Listener::Listener(const std::string& socketPath, UserShares::Limits limits) : shares_(limits) {
  const int count = sd_listen_fds(1);
  if (count > 1) {
    throw std::runtime_error("socket activation passed more than one socket");
  }
  if (count == 1) {
    if (sd_is_socket_unix(SD_LISTEN_FDS_START, SOCK_STREAM, 1, nullptr, 0) <= 0) {
      throw std::runtime_error("socket activation passed something other than a listening Unix stream socket");
    }
    socket_.reset(SD_LISTEN_FDS_START);
    return;
  }
  socket_ = bindSocket(socketPath);
}

void Listener::run() {
  while (true) {
    process::UniqueFd client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let connections end first
      }
      continue;
    }
    // The peer is pinned before any byte is read.
    Peer peer = readPeer(client.get());
    // Over its user's share, or with the helper full, a connection is
    // closed at once: waiting in the backlog would let one user starve the
    // others. Peers of other user namespaces share one share.
    const std::optional<process::NamespaceIdentity> peerNamespace =
        process::userNamespaceOf(peer.pidfd.get(), peer.processIdentifier);
    const uid_t shareOf = peerNamespace == userNamespace_ ? peer.userIdentifier : UserShares::otherNamespaces;
    std::optional<UserShares::Slot> slot = shares_.admit(shareOf);
    if (!slot) {
      continue;
    }
    auto connection = std::make_unique<Connection>(std::move(client), std::move(peer));
    connection->attachShare(std::move(*slot));
    try {
      std::thread([delegate = delegate_, resumed = resumed_, connection = std::move(connection)]() mutable {
        try {
          if (resumed && delegate != nullptr && delegate->shouldAcceptNewConnection(*connection)) {
            connection->serve();
          }
        } catch (const std::exception&) {
          // Out of memory or the like: this connection ends, the helper goes on.
        }
        connection.reset();  // closes the socket and gives the slot back
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the connection (and its slot) is dropped.
    }
  }
}

}  // namespace ulmik::ipc
