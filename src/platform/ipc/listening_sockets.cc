/*
 * Asks the kernel over a netlink socket for a dump of the listening Unix sockets and reports
 * whether one is bound to the file with the given device and inode. The dump arrives as datagrams
 * of one or more messages, and the attributes of each message are searched for the file it names.
 * The result has three states: true, false, and nullopt when the exchange fails before the
 * end-of-dump message.
 */
#include "platform/ipc/listening_sockets.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "platform/process/unique_fd.h"

namespace ulmik::ipc {
namespace {

struct DumpRequest {
  nlmsghdr header;
  unix_diag_req request;
};

// The kernel's own device number (MAJOR << 20 | MINOR), as unix_diag gives it.
bool sameDevice(std::uint32_t kernelDevice, dev_t device) {
  // For example, 0x800001 splits into major 8 and minor 1. A dev_t packs the two differently, so
  // the raw numbers cannot be compared.
  return (kernelDevice >> 20U) == ::major(device) && (kernelDevice & 0xfffffU) == ::minor(device);
}

// Whether one message of the dump describes a socket bound to the file.
bool describesFile(const nlmsghdr* message, dev_t device, ino_t inode) {
  const auto* diag = static_cast<const unix_diag_msg*>(NLMSG_DATA(message));
  // The bytes left for attributes after the fixed part. The count is signed because RTA_NEXT
  // subtracts the padded size, which can take it below zero at the last attribute, and RTA_OK must
  // then end the loop.
  auto length = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof *diag));
  // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): the netlink attribute layout
  for (const auto* attribute = reinterpret_cast<const rtattr*>(diag + 1); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    if (attribute->rta_type == UNIX_DIAG_VFS && RTA_PAYLOAD(attribute) >= sizeof(unix_diag_vfs)) {
      const auto* vfs = static_cast<const unix_diag_vfs*>(RTA_DATA(attribute));
      if (vfs->udiag_vfs_ino == inode && sameDevice(vfs->udiag_vfs_dev, device)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

std::optional<bool> listeningSocketBoundTo(dev_t device, ino_t inode) {
  const process::UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink) {
    return std::nullopt;
  }
  DumpRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.request.sdiag_family = AF_UNIX;
  request.request.udiag_states = 1U << TCP_LISTEN;
  request.request.udiag_show = UDIAG_SHOW_VFS;
  if (::send(netlink.get(), &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) std::array<char, 32768> buffer{};
  bool found = false;
  while (true) {
    ssize_t received = ::recv(netlink.get(), buffer.data(), buffer.size(), 0);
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
        return found;
      }
      if (message->nlmsg_type == NLMSG_ERROR) {
        return std::nullopt;
      }
      // A match does not end the loop: the answer is given only at NLMSG_DONE, so a receive error
      // after a match still yields nullopt.
      found = found || describesFile(message, device, inode);
    }
  }
}

}  // namespace ulmik::ipc
