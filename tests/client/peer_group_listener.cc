// A stand-in for the helper's socket: root-owned, mode 0660, of the given
// group, so that only a process holding that group can connect. It accepts
// one connection, prints the group the kernel recorded at connect
// ("peer gid N"), and closes it unread, as the helper closes a connection
// it does not admit.
//   peer_group_listener SOCKET_PATH GID
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "peer_group_listener: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: peer_group_listener SOCKET_PATH GID\n");
    return 2;
  }
  const std::string path = argv[1];
  const std::string staging = path + ".new";
  const auto group = static_cast<gid_t>(std::strtoul(argv[2], nullptr, 10));
  ::alarm(60);  // never outlive a test that went wrong

  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (listener < 0 || staging.size() >= sizeof address.sun_path) {
    return fail("socket");
  }
  std::memcpy(address.sun_path, staging.c_str(), staging.size());
  // Permissions and listen() before the name appears, so that a client
  // polling for the path never sees a socket it could not use yet.
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chown(staging.c_str(), 0, group) != 0 || ::chmod(staging.c_str(), 0660) != 0 || ::listen(listener, 4) != 0 ||
      ::rename(staging.c_str(), path.c_str()) != 0) {
    return fail("listen");
  }
  const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) {
    return fail("accept");
  }
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return fail("SO_PEERCRED");
  }
  std::printf("peer gid %u\n", peer.gid);
  ::close(connection);
  ::close(listener);
  ::unlink(path.c_str());
  return 0;
}
