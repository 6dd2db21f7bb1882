/*
 * Lists Unix sockets through one netlink dump request and turns each reply message into a
 * UnixSocket. The caller's state mask picks the sockets and its show mask picks the attributes
 * that come back; an absent attribute leaves the default in place. The search for a listener on a
 * file is built on that list, asking for the listening state and the file attribute alone.
 */
#include "platform/ipc/unix_sockets.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/process/unique_fd.h"

namespace ulmik::ipc {
namespace {

struct DumpRequest {
  nlmsghdr header;
  unix_diag_req request;
};

UnixSocket describe(const nlmsghdr* message, std::string_view name) {
  const auto* diag = static_cast<const unix_diag_msg*>(NLMSG_DATA(message));
  UnixSocket described;
  described.inode = diag->udiag_ino;
  // Takes off the netlink header and the fixed part, 16 bytes each: a 44-byte message leaves 12,
  // just enough for one file attribute (4 bytes of header, 8 of payload).
  auto length = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof *diag));
  // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): the netlink attribute layout
  for (const auto* attribute = reinterpret_cast<const rtattr*>(diag + 1); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    const auto* data = static_cast<const char*>(RTA_DATA(attribute));
    const std::size_t size = RTA_PAYLOAD(attribute);
    if (attribute->rta_type == UNIX_DIAG_NAME) {
      // The payload need not end in a NUL, so the scan is bounded by its size. An abstract name
      // starts with a NUL, gives length 0 and so never equals a non-empty name.
      described.named = !name.empty() && std::string_view(data, ::strnlen(data, size)) == name;
    } else if (attribute->rta_type == UNIX_DIAG_PEER && size >= sizeof(std::uint32_t)) {
      std::memcpy(&described.peer, data, sizeof described.peer);
    } else if (attribute->rta_type == UNIX_DIAG_UID && size >= sizeof(std::uint32_t)) {
      std::uint32_t uid = 0;
      std::memcpy(&uid, data, sizeof uid);
      described.uid = uid;
    } else if (attribute->rta_type == UNIX_DIAG_VFS && size >= sizeof(unix_diag_vfs)) {
      // Copied out, because the next recv overwrites the buffer this attribute lies in.
      unix_diag_vfs file{};
      std::memcpy(&file, data, sizeof file);
      described.file = file;
    }
  }
  return described;
}

// The kernel's own device number (MAJOR << 20 | MINOR), as unix_diag gives it.
bool sameDevice(std::uint32_t kernelDevice, dev_t device) {
  return (kernelDevice >> 20U) == ::major(device) && (kernelDevice & 0xfffffU) == ::minor(device);
}

}  // namespace

std::optional<std::vector<UnixSocket>> unixSockets(std::uint32_t states, std::uint32_t show, std::string_view name) {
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
  std::vector<UnixSocket> sockets;
  alignas(nlmsghdr) std::array<char, 32768> buffer{};
  while (true) {
    const ssize_t received = ::recv(netlink.get(), buffer.data(), buffer.size(), 0);
    if (received < 0 && errno == EINTR) {
      continue;
    }
    // The sockets gathered so far are dropped here, so a dump that breaks off before NLMSG_DONE is
    // not mistaken for a short list.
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
      sockets.push_back(describe(message, name));
    }
  }
}

std::optional<bool> listeningSocketBoundTo(dev_t device, ino_t inode) {
  const std::optional<std::vector<UnixSocket>> sockets = unixSockets(1U << TCP_LISTEN, UDIAG_SHOW_VFS);
  if (!sockets) {
    return std::nullopt;
  }
  // An empty list gives false, unlike a failed dump. A socket bound to no file carries no file
  // value, so its presence is tested before it is read.
  return std::any_of(sockets->begin(), sockets->end(), [&](const UnixSocket& socket) {
    return socket.file && socket.file->udiag_vfs_ino == inode && sameDevice(socket.file->udiag_vfs_dev, device);
  });
}

}  // namespace ulmik::ipc
