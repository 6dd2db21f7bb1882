// The attacker's side of the denial-of-service rows (dos.sh), for what the
// shell cannot do. Installed signed and setgid like the client, so that its
// connections are admitted, and run as nobody; `refused` and `with-stderr`
// run from the unsigned copy, as root. Modes print key=value lines for
// dos.sh.
//   dos_attacker hold SOCKET ADMITTED RAW IDLE_SECONDS
//       ADMITTED connections that ping once and stay idle, then RAW
//       connections that never authenticate; reports which raw ones were
//       closed at once and when the others were closed; after IDLE_SECONDS
//       pings again on each idle connection.
//   dos_attacker stall SOCKET COUNT MESSAGE_MIB SENT_MIB
//       COUNT connections that ping, then begin a MESSAGE_MIB message, send
//       SENT_MIB of it and stall; reports when the helper closed them.
//   dos_attacker stall-clients HELPER_PID RSS_KIB COUNT PROGRAM [ARG...]
//       starts COUNT copies of PROGRAM (clients with a large request) and
//       stops (SIGSTOP) each once it has connected, the first once the
//       helper's resident memory reaches RSS_KIB (its message part way);
//       lets them go once the helper has closed their connections.
//   dos_attacker refused SOCKET
//       connects, waits until the helper closes the connection (exit 0).
//   dos_attacker with-stderr closed|unread-pipe PROGRAM [ARG...]
//       runs PROGRAM with its stderr closed, or a pipe nobody reads.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "contract/helper_contract.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t mebibyte = 1024 * 1024;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int rawConnect(const std::string& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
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

int hold(const std::string& socket, int admittedCount, int rawCount, int idleSeconds) {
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
  // Closed at once means within a moment of connecting, long before any
  // deadline.
  std::this_thread::sleep_for(2s);
  int closedAtOnce = 0;
  for (Raw& r : raw) {
    if (closedByPeer(r.fd, 0)) {
      r.closedAfter = secondsSince(r.connected);
      ++closedAtOnce;
    }
  }
  std::printf("raw=%d raw_closed_at_once=%d raw_held=%d\n", static_cast<int>(raw.size()), closedAtOnce,
              static_cast<int>(raw.size()) - closedAtOnce);
  std::fflush(stdout);

  // The held ones: the helper ends each when its first-message deadline
  // passes (or gives up waiting here, well after it).
  double earliest = 1e9;
  double latest = 0;
  int closedLater = 0;
  const auto giveUp = Clock::now() + 25s;
  for (Raw& r : raw) {
    while (r.closedAfter < 0 && Clock::now() < giveUp) {
      if (closedByPeer(r.fd, 100)) {
        r.closedAfter = secondsSince(r.connected);
        earliest = std::min(earliest, r.closedAfter);
        latest = std::max(latest, r.closedAfter);
        ++closedLater;
      }
    }
    ::close(r.fd);
  }
  std::printf("raw_closed_later=%d closed_after_min=%.1f closed_after_max=%.1f\n", closedLater,
              closedLater > 0 ? earliest : 0.0, latest);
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

// Writes all of `bytes` to the bus's non-blocking socket; false when the
// helper closed the connection first.
bool sendAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes += sent;
      size -= static_cast<std::size_t>(sent);
    } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd ready{fd, POLLOUT, 0};
      ::poll(&ready, 1, 1000);
    } else {
      return false;
    }
  }
  return true;
}

int stall(const std::string& socket, int count, std::size_t messageMiB, std::size_t sentMiB) {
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

  // A method call's fixed header announcing a body that makes the whole
  // message MESSAGE_MIB long (no header fields: the helper cannot judge the
  // message before it is whole, and the bus library reads it that far).
  const auto bodySize = static_cast<std::uint32_t>(messageMiB * mebibyte - 16);
  char header[16] = {'l', 1, 0, 1};
  std::memcpy(header + 4, &bodySize, 4);
  const std::uint32_t serial = 1000;
  std::memcpy(header + 8, &serial, 4);
  const std::string chunk(mebibyte, 'x');

  std::vector<double> closedAfter(buses.size(), -1);
  std::vector<std::size_t> sent(buses.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < buses.size(); ++i) {
    threads.emplace_back([&, i] {
      const int fd = sd_bus_get_fd(buses[i]);
      const auto start = Clock::now();
      bool open = sendAll(fd, header, sizeof header);
      for (std::size_t m = 0; open && m < sentMiB; ++m) {
        open = sendAll(fd, chunk.data(), m == 0 ? chunk.size() - sizeof header : chunk.size());
        sent[i] += open ? 1 : 0;
      }
      while (open && Clock::now() - start < 60s) {
        open = !closedByPeer(fd, 200);
      }
      if (!open) {
        closedAfter[i] = secondsSince(start);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  int closed = 0;
  double latest = 0;
  std::size_t mostSent = 0;
  for (std::size_t i = 0; i < buses.size(); ++i) {
    std::printf("connection %zu: sent %zu MiB, closed after %.1f s\n", i, sent[i], closedAfter[i]);
    closed += closedAfter[i] >= 0 ? 1 : 0;
    latest = std::max(latest, closedAfter[i]);
    mostSent = std::max(mostSent, sent[i]);
    sd_bus_close_unref(buses[i]);
  }
  std::printf("stalled=%d closed=%d closed_after_max=%.1f most_sent_mib=%zu\n", static_cast<int>(buses.size()), closed,
              latest, mostSent);
  return 0;
}

// A number from the helper's /proc status (readable by every user).
long statusField(const std::string& pid, const std::string& key) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) {
      return std::stol(line.substr(key.size()));
    }
  }
  return -1;
}

char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : '?';
}

// The processor time `pid` has had so far, in nanoseconds (any process may
// read another's, unlike most of /proc/<pid> of a setgid one).
long long processorTime(pid_t pid) {
  clockid_t clock{};
  timespec time{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &time) != 0) {
    return -1;
  }
  return static_cast<long long>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Lets the stopped process `pid` run until `ready`, or the time is up; it
// is stopped again either way. It runs in slices, each ended once it is
// ready, has had 0.3 ms of processor time, or has waited a second (it may
// be blocked), so that it cannot get far past the point it is stopped for
// even when this process is slow to look, and still gets on when the
// machine is busy.
template <typename Ready>
bool runUntil(pid_t pid, std::chrono::seconds limit, Ready ready) {
  const auto end = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() >= end) {
      return false;
    }
    const long long before = processorTime(pid);
    const auto sliceEnd = Clock::now() + 1s;
    ::kill(pid, SIGCONT);
    while (!ready() && processorTime(pid) - before < 300'000 && Clock::now() < sliceEnd) {
      std::this_thread::sleep_for(50us);
    }
    ::kill(pid, SIGSTOP);
  }
  return true;
}

int stallClients(const std::string& helper, long thresholdKiB, int count, char** program) {
  const auto start = Clock::now();
  const long threadsBefore = statusField(helper, "Threads:");
  std::vector<pid_t> clients;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int devNull = ::open("/dev/null", O_WRONLY);
      ::dup2(devNull, STDOUT_FILENO);
      ::dup2(devNull, STDERR_FILENO);
      ::raise(SIGSTOP);  // runs only when let
      ::execv(program[0], program);
      ::_exit(127);
    }
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status)) {
      clients.push_back(pid);
    }
  }
  // One at a time, each until the helper has a connection thread for it.
  // The first one's message is read at once (its user has no other message
  // arriving), so it runs on until the helper holds RSS_KIB of it; the
  // others then wait for their user's turn.
  int connected = 0;
  bool thresholdReached = false;
  long residentAtStop = 0;
  for (const pid_t pid : clients) {
    const long threads = threadsBefore + connected + 1;
    if (!runUntil(pid, 10s, [&] { return statusField(helper, "Threads:") >= threads; })) {
      continue;
    }
    if (connected++ == 0) {
      thresholdReached = runUntil(pid, 10s, [&] { return statusField(helper, "VmRSS:") >= thresholdKiB; });
      residentAtStop = statusField(helper, "VmRSS:");
    }
  }
  std::this_thread::sleep_for(100ms);
  int stopped = 0;
  for (const pid_t pid : clients) {
    stopped += processState(pid) == 'T' ? 1 : 0;  // still there, so not answered
  }
  std::printf("clients=%d connected=%d threshold_reached=%d resident_at_stop_kib=%ld stopped=%d setup=%.1f\n",
              static_cast<int>(clients.size()), connected, thresholdReached ? 1 : 0, residentAtStop, stopped,
              secondsSince(start));
  std::fflush(stdout);

  // Stopped until the helper has given up on them (its connection threads
  // are gone), then let go: none may find a reply.
  const auto stalled = Clock::now();
  while (statusField(helper, "Threads:") > threadsBefore && Clock::now() - stalled < 60s) {
    std::this_thread::sleep_for(100ms);
  }
  std::string statuses;
  for (const pid_t pid : clients) {
    ::kill(pid, SIGCONT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    statuses += statuses.empty() ? "" : ",";
    statuses += WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "signal" + std::to_string(WTERMSIG(status));
  }
  std::printf("released_after=%.1f exit_statuses=%s\n", secondsSince(stalled), statuses.c_str());
  return 0;
}

int refused(const std::string& socket) {
  const int fd = rawConnect(socket);
  const bool closed = fd >= 0 && closedByPeer(fd, 5000);
  std::printf("refused_connection_closed=%d\n", closed ? 1 : 0);
  return closed ? 0 : 1;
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
  if (mode == "hold" || mode == "stall" || mode == "stall-clients") {
    oneGroup();
  }
  if (mode == "hold" && argc == 6) {
    return hold(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  }
  if (mode == "stall" && argc == 6) {
    return stall(argv[2], std::atoi(argv[3]), std::strtoul(argv[4], nullptr, 10), std::strtoul(argv[5], nullptr, 10));
  }
  if (mode == "stall-clients" && argc >= 6) {
    return stallClients(argv[2], std::atol(argv[3]), std::atoi(argv[4]), argv + 5);
  }
  if (mode == "refused" && argc == 3) {
    return refused(argv[2]);
  }
  if (mode == "with-stderr" && argc >= 4) {
    return withStderr(argv[2], argv + 3);
  }
  std::fprintf(stderr,
               "usage: dos_attacker hold SOCKET ADMITTED RAW IDLE_SECONDS | stall SOCKET COUNT MESSAGE_MIB SENT_MIB |\n"
               "       stall-clients HELPER_PID RSS_KIB COUNT PROGRAM [ARG...] | refused SOCKET |\n"
               "       with-stderr closed|unread-pipe PROGRAM [ARG...]\n");
  return 2;
}
