#include "platform/ipc/connection_count.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/process/unique_fd.h"

namespace ulmik::ipc {
namespace {

struct DumpRequest {
  nlmsghdr header;
  unix_diag_req request;
};

// One socket as the dump describes it.
struct Described {
  std::uint32_t inode = 0;
  std::uint32_t peer = 0;
  std::optional<std::uint32_t> uid;
  bool named = false;  // bound to (or accepted on) the helper's path
  // The file it is bound to: its inode and its file system's device (the
  // kernel's encoding); none when not asked for, or bound to no file.
  std::optional<unix_diag_vfs> file;
};

Described describe(const nlmsghdr* message, std::string_view path) {
  const auto* diag = static_cast<const unix_diag_msg*>(NLMSG_DATA(message));
  Described described;
  described.inode = diag->udiag_ino;
  auto length = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof *diag));
  // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): the netlink attribute layout
  for (const auto* attribute = reinterpret_cast<const rtattr*>(diag + 1); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    const auto* data = static_cast<const char*>(RTA_DATA(attribute));
    const std::size_t size = RTA_PAYLOAD(attribute);
    if (attribute->rta_type == UNIX_DIAG_NAME) {
      described.named = std::string_view(data, ::strnlen(data, size)) == path;
    } else if (attribute->rta_type == UNIX_DIAG_PEER && size >= sizeof(std::uint32_t)) {
      std::memcpy(&described.peer, data, sizeof described.peer);
    } else if (attribute->rta_type == UNIX_DIAG_UID && size >= sizeof(std::uint32_t)) {
      std::uint32_t uid = 0;
      std::memcpy(&uid, data, sizeof uid);
      described.uid = uid;
    } else if (attribute->rta_type == UNIX_DIAG_VFS && size >= sizeof(unix_diag_vfs)) {
      unix_diag_vfs file{};
      std::memcpy(&file, data, sizeof file);
      described.file = file;
    }
  }
  return described;
}

// Every Unix stream socket in one of `states` (bits of TCP_* states), with
// what `show` asks for (UDIAG_SHOW_*); nothing when the dump fails.
std::optional<std::vector<Described>> socketsIn(std::uint32_t states, std::uint32_t show, std::string_view path) {
  const process::UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink) {
    return std::nullopt;
  }
  DumpRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.request.sdiag_family = AF_UNIX;
  request.request.sdiag_protocol = 0;
  request.request.udiag_states = states;
  request.request.udiag_show = show;
  if (::send(netlink.get(), &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
    return std::nullopt;
  }
  std::vector<Described> sockets;
  alignas(nlmsghdr) std::array<char, 32768> buffer{};
  while (true) {
    const ssize_t received = ::recv(netlink.get(), buffer.data(), buffer.size(), 0);
    if (received < 0 && errno == EINTR) {
      continue;
    }
    if (received <= 0) {
      return std::nullopt;
    }
    auto remaining = static_cast<unsigned int>(received);
    for (const auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
      if (message->nlmsg_type == NLMSG_DONE) {
        return sockets;
      }
      if (message->nlmsg_type == NLMSG_ERROR) {
        return std::nullopt;
      }
      sockets.push_back(describe(message, path));
    }
  }
}

}  // namespace

std::optional<HelperConnections> countHelperConnections(const char* socketPath, uid_t user) {
  const std::optional<std::vector<Described>> sockets =
      socketsIn(1U << TCP_ESTABLISHED, UDIAG_SHOW_NAME | UDIAG_SHOW_PEER | UDIAG_SHOW_UID, socketPath);
  if (!sockets) {
    return std::nullopt;
  }
  // The helper's side carries the path's name, but so could a socket any
  // user bound to the same text in a mount namespace of its own: only
  // root's count, since the helper runs as root and no other user can
  // create a socket owned by root.
  std::unordered_set<std::uint32_t> helperSide;
  for (const Described& socket : *sockets) {
    if (socket.named && socket.uid == std::optional<std::uint32_t>(0)) {
      helperSide.insert(socket.inode);
    }
  }
  HelperConnections counted;
  counted.total = helperSide.size();
  for (const Described& socket : *sockets) {
    if (!socket.named && socket.uid == user && helperSide.contains(socket.peer)) {
      ++counted.ofUser;
    }
  }
  return counted;
}

std::optional<bool> listenedOn(const char* socketPath) {
  struct stat file {};
  if (::stat(socketPath, &file) != 0 || !S_ISSOCK(file.st_mode)) {
    return std::nullopt;
  }
  const std::optional<std::vector<Described>> sockets = socketsIn(1U << TCP_LISTEN, UDIAG_SHOW_VFS, socketPath);
  if (!sockets) {
    return std::nullopt;
  }
  // The kernel gives the device as it keeps it (major in the bits above
  // 20), stat(2) in the encoding of user space.
  const auto device = static_cast<std::uint32_t>((major(file.st_dev) << 20U) | minor(file.st_dev));
  return std::any_of(sockets->begin(), sockets->end(), [&](const Described& socket) {
    return socket.file && socket.file->udiag_vfs_ino == file.st_ino && socket.file->udiag_vfs_dev == device;
  });
}

}  // namespace ulmik::ipc
