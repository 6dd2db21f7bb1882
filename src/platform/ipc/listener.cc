#include "platform/ipc/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/ipc/unix_sockets.h"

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

// The lock file beside the socket: /run/<id>.sock -> /run/<id>.lock.
std::string lockPathFor(const std::string& socketPath) {
  constexpr std::string_view suffix = ".sock";
  if (socketPath.size() > suffix.size() && socketPath.ends_with(suffix)) {
    return socketPath.substr(0, socketPath.size() - suffix.size()) + ".lock";
  }
  return socketPath + ".lock";
}

// The pid the holder of the lock file wrote into it, digits only; empty
// when there is none to read.
std::string lockHolder(int lockFd) {
  std::array<char, 32> text{};
  const ssize_t got = ::pread(lockFd, text.data(), text.size() - 1, 0);
  std::string pid;
  for (ssize_t i = 0; i < got && text[static_cast<std::size_t>(i)] >= '0' && text[static_cast<std::size_t>(i)] <= '9';
       ++i) {
    pid += text[static_cast<std::size_t>(i)];
  }
  return pid;
}

// Held for the life of the process: no second helper on the same path.
process::UniqueFd takeInstanceLock(const std::string& socketPath) {
  const std::string path = lockPathFor(socketPath);
  process::UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    throw std::runtime_error("cannot open the lock file " + path + ": " + std::strerror(errno));
  }
  int result = 0;
  while ((result = ::flock(lock.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (result != 0 && errno == EWOULDBLOCK) {
    const std::string holder = lockHolder(lock.get());
    throw std::runtime_error("another helper is already running on " + socketPath + " (" +
                             (holder.empty() ? std::string("it") : "pid " + holder) + " holds " + path + ")");
  }
  if (result != 0) {
    throw std::runtime_error("cannot lock " + path + ": " + std::strerror(errno));
  }
  // The holder's pid, for the refusal of a second instance; the lock, not
  // this text, decides (a stale pid in a file nobody holds means nothing).
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lock.get(), 0) != 0 ||
      ::pwrite(lock.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  }
  return lock;
}

// Removes a socket file no one listens on; refuses anything else.
void removeStaleSocket(const std::string& path) {
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) != 0) {
    return;
  }
  if (!S_ISSOCK(existing.st_mode)) {
    throw std::runtime_error(path + " exists and is not a socket; not replacing it");
  }
  const std::optional<bool> listening = listeningSocketBoundTo(existing.st_dev, existing.st_ino);
  if (!listening) {
    throw std::runtime_error("cannot tell whether something listens on " + path + "; not replacing it");
  }
  if (*listening) {
    throw std::runtime_error("something already listens on " + path +
                             " (a socket unit, or a helper of another lock); not replacing it");
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw std::runtime_error("cannot remove the stale socket " + path + ": " + std::strerror(errno));
  }
}

process::UniqueFd bindSocket(const std::string& path) {
  const sockaddr_un address = addressOf(path);
  removeStaleSocket(path);
  process::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(socket.get(), listenBacklog) != 0) {
    throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
  }
  return socket;
}

// The path a passed socket is bound to.
std::string boundPath(int socket) {
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      length <= offsetof(sockaddr_un, sun_path) || address.sun_path[0] == '\0') {
    return {};
  }
  return {address.sun_path, ::strnlen(address.sun_path, sizeof address.sun_path)};
}

}  // namespace

Listener::Listener(const std::string& socketPath, UserShares::Limits limits)
    : lock_(takeInstanceLock(socketPath)), path_(socketPath), shares_(limits) {
  const int count = sd_listen_fds(1);
  if (count > 1) {
    throw std::runtime_error("socket activation passed more than one socket");
  }
  if (count == 1) {
    if (sd_is_socket_unix(SD_LISTEN_FDS_START, SOCK_STREAM, 1, nullptr, 0) <= 0) {
      throw std::runtime_error("socket activation passed something other than a listening Unix stream socket");
    }
    socket_.reset(SD_LISTEN_FDS_START);
    activated_ = true;
    if (std::string passed = boundPath(socket_.get()); !passed.empty()) {
      path_ = std::move(passed);
    }
    return;
  }
  socket_ = bindSocket(socketPath);
  struct stat bound {};
  if (::stat(socketPath.c_str(), &bound) != 0) {
    throw std::runtime_error("cannot find the socket just bound at " + socketPath + ": " + std::strerror(errno));
  }
  boundDevice_ = bound.st_dev;
  boundInode_ = bound.st_ino;
}

Listener::~Listener() { removeOwnSocket(); }

void Listener::removeOwnSocket() {
  if (boundInode_ == 0) {
    return;
  }
  struct stat now {};
  // Only the file this listener bound: another helper's socket, or
  // anything put there since, stays.
  if (::lstat(path_.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && now.st_dev == boundDevice_ &&
      now.st_ino == boundInode_) {
    static_cast<void>(::unlink(path_.c_str()));  // nothing to do if it went meanwhile
  }
  boundDevice_ = 0;
  boundInode_ = 0;
}

void Listener::stopOnTerminationSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // A shell starts a background job with SIGINT ignored, and an ignored
  // signal is dropped even while blocked: restore the default (never acted
  // on, the signals stay blocked) so that the signalfd sees them.
  for (const int signal : {SIGTERM, SIGINT}) {
    if (std::signal(signal, SIG_DFL) == SIG_ERR) {  // NOLINT(cert-err33-c): checked here
      throw std::system_error(errno, std::generic_category(), "cannot reset a termination signal");
    }
  }
  if (const int error = ::pthread_sigmask(SIG_BLOCK, &stop, nullptr); error != 0) {
    throw std::system_error(error, std::generic_category(), "cannot block the termination signals");
  }
  signals_.reset(::signalfd(-1, &stop, SFD_CLOEXEC));
  if (!signals_) {
    throw std::system_error(errno, std::generic_category(), "cannot take the termination signals");
  }
}

// The signal that arrived, or 0.
int Listener::waitForConnection() const {
  std::array<pollfd, 2> ready = {pollfd{socket_.get(), POLLIN, 0}, pollfd{signals_.get(), POLLIN, 0}};
  const nfds_t count = signals_ ? 2 : 1;
  while (::poll(ready.data(), count, -1) < 0) {
    if (errno != EINTR) {
      return 0;  // accept then tells what is wrong
    }
  }
  if (count == 2 && (ready[1].revents & POLLIN) != 0) {
    signalfd_siginfo received{};
    if (::read(signals_.get(), &received, sizeof received) == static_cast<ssize_t>(sizeof received)) {
      return static_cast<int>(received.ssi_signo);
    }
  }
  return 0;
}

void Listener::reportOverShare(const Peer& peer, uid_t shareUser, UserShares::Full full) const {
  if (!resumed_ || delegate_ == nullptr) {
    return;
  }
  try {
    delegate_->connectionOverShare(peer, shareUser, full);
  } catch (const std::exception&) {
    // Not logged for want of memory: the connection is closed all the same.
  }
}

namespace {

// A connection dropped for want of memory or threads, said on stderr (the
// journal under the service manager) without allocating: the client only
// hears that the helper closed it. Should stderr fail too, nothing is left
// to tell.
void sayDropped(std::string_view line) noexcept { static_cast<void>(::write(STDERR_FILENO, line.data(), line.size())); }

}  // namespace

void Listener::takeConnection(process::UniqueFd client) {
  // The peer is pinned before any byte is read.
  Peer peer = readPeer(client.get());
  // Over its user's share, or with the helper full, a connection is
  // closed at once: waiting in the backlog would let one user starve the
  // others. Peers of other user namespaces share one share.
  const std::optional<process::NamespaceIdentity> peerNamespace =
      process::userNamespaceOf(peer.pidfd.get(), peer.processIdentifier);
  const uid_t shareOf = peerNamespace == userNamespace_ ? peer.userIdentifier : UserShares::otherNamespaces;
  UserShares::Full full = UserShares::Full::user;
  std::optional<UserShares::Slot> slot = shares_.admit(shareOf, &full);
  if (!slot) {
    reportOverShare(peer, shareOf, full);
    return;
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
    sayDropped("ulmik-helper: a connection was closed unserved: no thread could be started\n");
  }
}

int Listener::run() {
  while (true) {
    if (const int signal = waitForConnection(); signal != 0) {
      return signal;
    }
    process::UniqueFd client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let connections end first
      }
      continue;
    }
    // Only a failed allocation throws here: that connection is dropped and
    // the helper goes on. Nothing may leave this loop by an exception, as
    // connections' threads may be running on what main() would destroy.
    try {
      takeConnection(std::move(client));
    } catch (const std::exception&) {
      // The connection (and any slot it took) is closed as it unwinds.
      sayDropped("ulmik-helper: a connection was closed unserved: no memory left\n");
    }
  }
}

}  // namespace ulmik::ipc
