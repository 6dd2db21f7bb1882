// What every attack does once it holds a connection to the helper, and how
// it tells attacks.sh what came of it: lines "KEY VALUE" on stdout.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "contract/helper_contract.h"

namespace attacks {

namespace contract = ulmik::contract;

// Written at once: a line must be out before the process is killed or execs.
inline void say(const char* key, const std::string& value) {
  std::printf("%s %s\n", key, value.c_str());
  std::fflush(stdout);
}

inline std::string errorText(int error) { return std::strerror(error); }

// A socket connected to `path`, or -1 with errno.
inline int connectTo(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::strcpy(address.sun_path, path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Over the connected `fd` (taken over): a Ping, then a real request
// (cpuctl list). "served" when the helper answered, "refused (why)" when it
// closed the connection instead, "error (why)" for anything else.
inline std::string callOver(int fd) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) {
    ::close(fd);
    return "error (sd_bus_new: " + errorText(-r) + ")";
  }
  if ((r = sd_bus_set_fd(bus, fd, fd)) < 0) {
    ::close(fd);  // still ours: the bus did not take it
    sd_bus_unref(bus);
    return "error (sd_bus_set_fd: " + errorText(-r) + ")";
  }
  // Beyond the helper's own 10 s for a first message: an answer or a close
  // always comes before this.
  r = sd_bus_set_method_call_timeout(bus, std::uint64_t{20} * 1000 * 1000);
  if (r >= 0) {
    r = sd_bus_start(bus);
  }
  sd_bus_error error{};
  bool served = false;
  if (r >= 0) {
    r = sd_bus_call_method(bus, nullptr, contract::objectPath, contract::interfaceName, contract::pingMethod, &error,
                           nullptr, "");
    served = r >= 0;
  }
  if (r >= 0) {
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(bus, nullptr, contract::objectPath, contract::interfaceName, contract::runExecutableMethod,
                           &error, &reply, "sas", "/usr/bin/cpuctl", 1, "list");
    sd_bus_message_unref(reply);
  }
  const std::string busError = sd_bus_error_is_set(&error) ? std::string(" ") + error.name : std::string();
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  if (served) {
    return "served";
  }
  if (r == -ECONNRESET || r == -EPIPE || r == -ENOTCONN) {
    return "refused (" + errorText(-r) + ")";
  }
  return "error (" + errorText(-r) + busError + ")";
}

}  // namespace attacks
