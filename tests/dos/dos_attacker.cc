// The attacker's side of the denial-of-service rows (dos.sh), for what the
// shell cannot do. Installed signed and setgid like the client, so that its
// connections are admitted, and run as nobody; `refused` and `with-stderr`
// run from the unsigned copy, as root. Modes print key=value lines for
// dos.sh; every time is measured here, from this side's own connect or
// send, never from what the shell sees of the helper.
//   dos_attacker hold SOCKET ADMITTED RAW IDLE_SECONDS PINGS_DONE
//       ADMITTED connections that ping once and stay idle, then RAW
//       connections that never authenticate; prints "raw=N" once they are
//       connected, then when each was closed after its connect: at once
//       (over the user's share) or at a deadline, and whether the file
//       PINGS_DONE existed when the first held one was closed. After
//       IDLE_SECONDS pings again on each idle connection.
//   dos_attacker stall-first SOCKET COUNT MESSAGE_MIB SENT_MIB
//       COUNT raw connections that authenticate and begin their first
//       message, MESSAGE_MIB long, send SENT_MIB of it and stall; prints
//       "stalled" once all are connected and one has sent its part, then
//       when the helper closed each, from its connect.
//   dos_attacker stall SOCKET COUNT MESSAGE_MIB SENT_MIB
//       the same on COUNT connections that ping first, so that the stalled
//       message is a later one; each closure from its message's first byte.
//   dos_attacker refused SOCKET
//       connects, waits until the helper closes the connection (exit 0).
//   dos_attacker fill-queue SOCKET RELEASE
//       connects without blocking until the helper's queue of connections
//       waiting to be accepted is full (EAGAIN); prints "queued=N" (or
//       "failed=ERRNO" when something else stops it), then holds them until
//       the file RELEASE exists.
//   dos_attacker with-stderr closed|unread-pipe PROGRAM [ARG...]
//       runs PROGRAM with its stderr closed, or a pipe nobody reads.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "contract/helper_contract.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t mebibyte = 1024 * 1024;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

sockaddr_un addressOf(const std::string& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  return address;
}

int rawConnect(const std::string& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = addressOf(socket);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

sd_bus* openBus(const std::string& socket) {
  sd_bus* bus = nullptr;
  const std::string address = "unix:path=" + socket;
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

bool ping(sd_bus* bus) {
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  const int r = sd_bus_call_method(bus, nullptr, ulmik::contract::objectPath, ulmik::contract::interfaceName,
                                   ulmik::contract::pingMethod, &error, nullptr, "");
  sd_bus_error_free(&error);
  return r >= 0;
}

// True once the helper has closed the connection (end of file, or reset
// for one whose bytes it never read). Bytes it sent are read and dropped.
bool closedByPeer(int fd, int timeoutMilliseconds) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, timeoutMilliseconds) <= 0) {
    return false;
  }
  char sink[4096];
  const ssize_t got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
}

// How long the helper gives a connection for authentication and its first
// message: a connection closed well before it was closed by something
// else (here: at accept, over the user's share).
constexpr double firstMessageDeadline = 10.0;
constexpr double closedAtOnceBefore = firstMessageDeadline - 1.0;

int hold(const std::string& socket, int admittedCount, int rawCount, int idleSeconds, const std::string& pingsDone) {
  std::vector<sd_bus*> admitted;
  int pinged = 0;
  for (int i = 0; i < admittedCount; ++i) {
    if (sd_bus* bus = openBus(socket)) {
      admitted.push_back(bus);
      pinged += ping(bus) ? 1 : 0;
    }
  }
  const auto firstPings = Clock::now();
  std::printf("admitted=%d pinged=%d\n", static_cast<int>(admitted.size()), pinged);

  struct Raw {
    int fd;
    Clock::time_point connected;
    double closedAfter = -1;
  };
  std::vector<Raw> raw;
  for (int i = 0; i < rawCount; ++i) {
    if (const int fd = rawConnect(socket); fd >= 0) {
      raw.push_back({fd, Clock::now()});
    }
  }
  std::printf("raw=%d\n", static_cast<int>(raw.size()));
  std::fflush(stdout);

  // Each one's closure, seen from its own connect: over the share at once,
  // within it at the first-message deadline (or given up on here, well
  // after it). The pings of other users (dos.sh) must have been answered
  // while the held ones were still held.
  int pingsWhileHeld = -1;
  const auto giveUp = Clock::now() + std::chrono::seconds(60);
  std::size_t open = raw.size();
  while (open > 0 && Clock::now() < giveUp) {
    std::vector<pollfd> waiting;
    std::vector<Raw*> owners;
    for (Raw& r : raw) {
      if (r.closedAfter < 0) {
        waiting.push_back({r.fd, POLLIN, 0});
        owners.push_back(&r);
      }
    }
    if (::poll(waiting.data(), waiting.size(), 100) <= 0) {
      continue;
    }
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].revents != 0 && closedByPeer(waiting[i].fd, 0)) {
        Raw& r = *owners[i];
        r.closedAfter = secondsSince(r.connected);
        --open;
        if (r.closedAfter >= closedAtOnceBefore && pingsWhileHeld < 0) {
          pingsWhileHeld = ::access(pingsDone.c_str(), F_OK) == 0 ? 1 : 0;
        }
      }
    }
  }
  int closedAtOnce = 0;
  int closedLater = 0;
  double earliest = 1e9;
  double latest = 0;
  for (Raw& r : raw) {
    if (r.closedAfter < 0) {
      // still open: neither
    } else if (r.closedAfter < closedAtOnceBefore) {
      ++closedAtOnce;
    } else {
      ++closedLater;
      earliest = std::min(earliest, r.closedAfter);
      latest = std::max(latest, r.closedAfter);
    }
    ::close(r.fd);
  }
  std::printf(
      "raw_closed_at_once=%d raw_held=%d raw_closed_later=%d raw_open=%zu closed_after_min=%.1f "
      "closed_after_max=%.1f pings_while_held=%d\n",
      closedAtOnce, static_cast<int>(raw.size()) - closedAtOnce, closedLater, open, closedLater > 0 ? earliest : 0.0,
      latest, pingsWhileHeld);
  std::fflush(stdout);

  std::this_thread::sleep_until(firstPings + std::chrono::seconds(idleSeconds));
  int answered = 0;
  for (sd_bus* bus : admitted) {
    answered += ping(bus) ? 1 : 0;
  }
  std::printf("idle=%.0f idle_pings_answered=%d\n", secondsSince(firstPings), answered);
  for (sd_bus* bus : admitted) {
    sd_bus_flush_close_unref(bus);
  }
  return 0;
}

// Writes all of `bytes` to the non-blocking socket `fd`, counting what went
// out in `sent`; false when the helper closed the connection first.
bool sendAll(int fd, const char* bytes, std::size_t size, std::atomic<std::size_t>& sent) {
  while (size > 0) {
    const ssize_t written = ::send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written > 0) {
      bytes += written;
      size -= static_cast<std::size_t>(written);
      sent += static_cast<std::size_t>(written);
    } else if (written < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd ready{fd, POLLOUT, 0};
      ::poll(&ready, 1, 1000);
      if ((ready.revents & (POLLHUP | POLLERR)) != 0) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

// The authentication a D-Bus client sends, all at once as sd-bus sends it:
// EXTERNAL with this process's uid, then BEGIN without waiting for OK.
std::string authentication() {
  std::string hexUid;
  for (const char c : std::to_string(::getuid())) {
    static constexpr char digits[] = "0123456789abcdef";
    hexUid += digits[static_cast<unsigned char>(c) >> 4U];
    hexUid += digits[static_cast<unsigned char>(c) & 0x0FU];
  }
  return std::string(1, '\0') + "AUTH EXTERNAL " + hexUid + "\r\nBEGIN\r\n";
}

// A method call's fixed header announcing a body that makes the whole
// message MESSAGE_MIB long (no header fields: the helper cannot judge the
// message before it is whole, and the bus library reads it that far).
std::string stalledHeader(std::size_t messageMiB) {
  const auto bodySize = static_cast<std::uint32_t>(messageMiB * mebibyte - 16);
  const std::uint32_t serial = 1000;
  std::string header = {'l', 1, 0, 1};
  header.append(reinterpret_cast<const char*>(&bodySize), 4);
  header.append(reinterpret_cast<const char*>(&serial), 4);
  header.append(4, '\0');  // the header fields' array: empty
  return header;
}

// One stalled message: PREFIX (the authentication, for a first message),
// the header, SENT_MIB of the body, then nothing; when the helper closed
// the connection, seen from `from` (its connect; unset: its first byte).
struct Stall {
  int fd = -1;
  std::optional<Clock::time_point> from;
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> partSent{false};
  double closedAfter = -1;
};

void stallOne(Stall& stall, const std::string& start, const std::string& body) {
  if (!stall.from) {
    stall.from = Clock::now();
  }
  bool open = sendAll(stall.fd, start.data(), start.size(), stall.sent) &&
              sendAll(stall.fd, body.data(), body.size(), stall.sent);
  stall.partSent = open;
  while (open && Clock::now() - *stall.from < 90s) {
    open = !closedByPeer(stall.fd, 200);
  }
  if (!open) {
    stall.closedAfter = secondsSince(*stall.from);
  }
}

// Runs the stalls, one thread each; prints "stalled" once every one has
// begun and one has sent its whole part (the helper holds that much of a
// message), then the outcome of each and a summary.
int runStalls(std::vector<Stall>& stalls, const std::string& prefix, std::size_t messageMiB, std::size_t sentMiB) {
  const std::string start = prefix + stalledHeader(messageMiB);
  const std::string body(sentMiB * mebibyte - 16, 'x');  // the header's 16 bytes and this: SENT_MIB
  std::vector<std::thread> threads;
  for (Stall& stall : stalls) {
    threads.emplace_back([&stall, &start, &body] { stallOne(stall, start, body); });
  }
  const auto partSent = [&] {
    return std::any_of(stalls.begin(), stalls.end(), [](const Stall& s) { return s.partSent.load(); });
  };
  const auto giveUp = Clock::now() + 60s;
  while (!partSent() && Clock::now() < giveUp) {
    std::this_thread::sleep_for(10ms);
  }
  std::printf("stalled part_sent=%d\n", partSent() ? 1 : 0);
  std::fflush(stdout);
  for (auto& t : threads) {
    t.join();
  }
  int closed = 0;
  double earliest = 1e9;
  double latest = 0;
  std::size_t mostSent = 0;
  std::string sent;
  for (std::size_t i = 0; i < stalls.size(); ++i) {
    std::printf("connection %zu: sent %zu KiB, closed after %.1f s\n", i, stalls[i].sent.load() / 1024,
                stalls[i].closedAfter);
    if (stalls[i].closedAfter >= 0) {
      ++closed;
      earliest = std::min(earliest, stalls[i].closedAfter);
      latest = std::max(latest, stalls[i].closedAfter);
    }
    mostSent = std::max(mostSent, stalls[i].sent.load());
    sent += (sent.empty() ? "" : ",") + std::to_string(stalls[i].sent.load() / mebibyte);
    ::close(stalls[i].fd);
  }
  std::printf("stalls=%d closed=%d closed_after_min=%.1f closed_after_max=%.1f most_sent_mib=%zu sent_mib=%s\n",
              static_cast<int>(stalls.size()), closed, closed > 0 ? earliest : 0.0, latest, mostSent / mebibyte,
              sent.c_str());
  return 0;
}

// First messages: raw connections that authenticate, each timed from its
// connect (the first-message deadline runs from the helper's accept).
int stallFirst(const std::string& socket, int count, std::size_t messageMiB, std::size_t sentMiB) {
  std::vector<Stall> stalls(static_cast<std::size_t>(count));
  int connected = 0;
  for (Stall& stall : stalls) {
    stall.fd = rawConnect(socket);
    stall.from = Clock::now();
    connected += stall.fd >= 0 ? 1 : 0;
  }
  std::printf("connections=%d\n", connected);
  if (connected != count) {
    return 1;
  }
  return runStalls(stalls, authentication(), messageMiB, sentMiB);
}

// Later messages: connections that have pinged, each timed from its
// message's first byte (the message deadline runs from the helper seeing it).
int stallLater(const std::string& socket, int count, std::size_t messageMiB, std::size_t sentMiB) {
  std::vector<sd_bus*> buses;
  int pinged = 0;
  for (int i = 0; i < count; ++i) {
    if (sd_bus* bus = openBus(socket)) {
      buses.push_back(bus);
      pinged += ping(bus) ? 1 : 0;
    }
  }
  std::printf("connections=%d pinged=%d\n", static_cast<int>(buses.size()), pinged);
  std::fflush(stdout);
  std::vector<Stall> stalls(buses.size());
  for (std::size_t i = 0; i < buses.size(); ++i) {
    stalls[i].fd = ::dup(sd_bus_get_fd(buses[i]));
  }
  const int status = runStalls(stalls, "", messageMiB, sentMiB);
  for (sd_bus* bus : buses) {
    sd_bus_close_unref(bus);
  }
  return status;
}

int refused(const std::string& socket) {
  const int fd = rawConnect(socket);
  const bool closed = fd >= 0 && closedByPeer(fd, 60000);  // a bound: it is closed at once
  std::printf("refused_connection_closed=%d\n", closed ? 1 : 0);
  return closed ? 0 : 1;
}

int fillQueue(const std::string& socket, const std::string& release) {
  sockaddr_un address = addressOf(socket);
  std::vector<int> queued;
  int error = 0;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      error = errno;
      break;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      error = errno;
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  if (error == EAGAIN) {
    std::printf("queued=%zu\n", queued.size());
  } else {
    std::printf("failed=%d after %zu\n", error, queued.size());
  }
  std::fflush(stdout);
  while (::access(release.c_str(), F_OK) != 0) {
    std::this_thread::sleep_for(100ms);
  }
  for (const int fd : queued) {
    ::close(fd);
  }
  return error == EAGAIN ? 0 : 1;
}

int withStderr(const std::string& how, char** program) {
  if (how == "closed") {
    ::close(STDERR_FILENO);
  } else if (how == "unread-pipe") {
    int ends[2];
    if (::pipe(ends) != 0 || ::dup2(ends[1], STDERR_FILENO) < 0) {
      return 2;
    }
    ::close(ends[0]);  // no reader: every write to stderr fails with EPIPE
    ::close(ends[1]);
  } else {
    return 2;
  }
  ::execv(program[0], program);
  return 127;
}

// Every group id of this setgid program set to the client group it started
// with (its connections still carry it): sanitizer builds check for leaks at
// exit by tracing the process from a clone of it, which the kernel refuses
// when the real and effective groups differ and the user is not root.
void oneGroup() {
  const gid_t group = ::getegid();
  if (::setresgid(group, group, group) != 0) {
    std::perror("dos_attacker: setresgid");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" || mode == "stall" || mode == "stall-first") {
    oneGroup();
  }
  if (mode == "hold" && argc == 7) {
    return hold(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), argv[6]);
  }
  if ((mode == "stall" || mode == "stall-first") && argc == 6) {
    const int count = std::atoi(argv[3]);
    const std::size_t messageMiB = std::strtoul(argv[4], nullptr, 10);
    const std::size_t sentMiB = std::strtoul(argv[5], nullptr, 10);
    return mode == "stall" ? stallLater(argv[2], count, messageMiB, sentMiB)
                           : stallFirst(argv[2], count, messageMiB, sentMiB);
  }
  if (mode == "refused" && argc == 3) {
    return refused(argv[2]);
  }
  if (mode == "fill-queue" && argc == 4) {
    return fillQueue(argv[2], argv[3]);
  }
  if (mode == "with-stderr" && argc >= 4) {
    return withStderr(argv[2], argv + 3);
  }
  std::fprintf(stderr,
               "usage: dos_attacker hold SOCKET ADMITTED RAW IDLE_SECONDS PINGS_DONE |\n"
               "       stall-first|stall SOCKET COUNT MESSAGE_MIB SENT_MIB | refused SOCKET |\n"
               "       fill-queue SOCKET RELEASE |\n"
               "       with-stderr closed|unread-pipe PROGRAM [ARG...]\n");
  return 2;
}
