// Soak and fault suite against the real daemon (loopback Unix socket only;
// every loop bounded in count and time). Run by soak.sh as root in a private
// namespace with stand-in tools, installed signed and setgid to the client
// group as the client is. Modes:
//   soak SOCKET HELPER_PID UNSIGNED_COPY   the whole suite
//   soak SOCKET parallel SECONDS CLIENTS   one user's share of the parallel
//                                          load (the suite as another uid)
//   soak SOCKET flood SECONDS              connection flood (unsigned copy,
//                                          as nobody)
#include <grp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <dirent.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "contract/helper_contract.h"

namespace {

namespace contract = ulmik::contract;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string socketPath;
std::atomic<int> failures{0};
// How far the helper's resident memory may stay above its baseline: glibc
// keeps freed memory in per-thread arenas. A sanitizer build (quarantine,
// shadow memory) sets ULMIK_SOAK_MEMORY_ALLOWANCE_MIB higher.
long memoryAllowanceKiB = 32 * 1024;

void fail(const std::string& what) {
  std::fprintf(stderr, "FAIL: %s\n", what.c_str());
  ++failures;
}

struct Reply {
  bool ok = false;
  std::int64_t status = 0;
  std::string output;
  std::string error;
};

sd_bus* openBus() {
  sd_bus* bus = nullptr;
  const std::string address = "unix:path=" + socketPath;
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_start(bus) < 0) {
    if (bus != nullptr) {
      sd_bus_unref(bus);
    }
    return nullptr;
  }
  return bus;
}

Reply run(sd_bus* bus, const std::vector<std::string>& words, const std::string* input = nullptr) {
  Reply result;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error{};
  int r = sd_bus_message_new_method_call(
      bus, &call, nullptr, contract::objectPath, contract::interfaceName,
      input != nullptr ? contract::runExecutableWithInputMethod : contract::runExecutableMethod);
  r = r < 0 ? r : sd_bus_message_append(call, "s", words[0].c_str());
  r = r < 0 ? r : sd_bus_message_open_container(call, 'a', "s");
  for (std::size_t i = 1; i < words.size(); ++i) {
    r = r < 0 ? r : sd_bus_message_append_basic(call, 's', words[i].c_str());
  }
  r = r < 0 ? r : sd_bus_message_close_container(call);
  if (input != nullptr) {
    r = r < 0 ? r : sd_bus_message_append_array(call, 'y', input->data(), input->size());
  }
  r = r < 0 ? r : sd_bus_call(bus, call, 300'000'000, &error, &reply);
  const void* out = nullptr;
  const void* err = nullptr;
  std::size_t outSize = 0;
  std::size_t errSize = 0;
  r = r < 0 ? r : sd_bus_message_read(reply, "x", &result.status);
  r = r < 0 ? r : sd_bus_message_read_array(reply, 'y', &out, &outSize);
  r = r < 0 ? r : sd_bus_message_read_array(reply, 'y', &err, &errSize);
  if (r >= 0) {
    result.ok = true;
    result.output.assign(static_cast<const char*>(out), outSize);
    result.error.assign(static_cast<const char*>(err), errSize);
  }
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_error_free(&error);
  return result;
}

bool ping() {
  sd_bus* bus = openBus();
  if (bus == nullptr) {
    return false;
  }
  sd_bus_error error{};
  const int r = sd_bus_call_method(bus, nullptr, contract::objectPath, contract::interfaceName, contract::pingMethod,
                                   &error, nullptr, "");
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return r >= 0;
}

int rawConnect() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, std::string_view bytes) {
  static_cast<void>(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
}

std::string authentication() {
  std::string hexUid;
  for (const char c : std::to_string(::getuid())) {
    static constexpr char digits[] = "0123456789abcdef";
    hexUid += digits[static_cast<unsigned char>(c) >> 4U];
    hexUid += digits[static_cast<unsigned char>(c) & 0x0FU];
  }
  return std::string(1, '\0') + "AUTH EXTERNAL " + hexUid + "\r\nBEGIN\r\n";
}

int countEntries(const std::string& directory) {
  int count = 0;
  if (DIR* d = opendir(directory.c_str())) {
    while (const dirent* e = readdir(d)) {
      count += e->d_name[0] != '.' ? 1 : 0;
    }
    closedir(d);
  }
  return count;
}

long residentKilobytes(const std::string& proc) {
  std::ifstream status(proc + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

struct Baseline {
  int threads;
  int descriptors;
  long resident;
};

Baseline measure(const std::string& proc) {
  return {countEntries(proc + "/task"), countEntries(proc + "/fd"), residentKilobytes(proc)};
}

// An idle helper has one thread, the listener's; each connection has one
// of its own until the helper has seen it end.
constexpr int idleThreads = 1;

// The baseline once the helper serves no connection (the first ping's
// thread ends just after its client leaves); its lazily opened descriptors
// are open by then.
bool idleBaseline(const std::string& proc, Baseline& baseline) {
  const auto giveUp = Clock::now() + 60s;
  while ((baseline = measure(proc)).threads != idleThreads) {
    if (Clock::now() >= giveUp) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// After each phase: the helper serves, and its threads, descriptors and
// memory are back to the baseline (memory within a small allowance for the
// allocator's caches).
void expectBaseline(const std::string& phase, const std::string& proc, const Baseline& baseline) {
  Baseline now{};
  // Connection threads end just after their clients leave; on a loaded
  // machine that may take a while, and what is left behind stays.
  for (int i = 0; i < 600; ++i) {
    now = measure(proc);
    if (now.threads == baseline.threads && now.descriptors == baseline.descriptors) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  if (!ping()) {
    fail(phase + ": the helper no longer serves");
  }
  std::printf("%-40s threads %d, descriptors %d, resident %ld KiB (baseline %d, %d, %ld)\n", phase.c_str(), now.threads,
              now.descriptors, now.resident, baseline.threads, baseline.descriptors, baseline.resident);
  if (now.threads != baseline.threads || now.descriptors != baseline.descriptors) {
    fail(phase + ": threads or descriptors left behind");
  }
  if (now.resident > baseline.resident + memoryAllowanceKiB) {
    fail(phase + ": memory did not come back");
  }
}

int countSockets(const std::string& proc) {
  int count = 0;
  if (DIR* d = opendir((proc + "/fd").c_str())) {
    while (const dirent* e = readdir(d)) {
      char target[64] = {};
      const std::string link = proc + "/fd/" + e->d_name;
      count += ::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:", 7) == 0;
    }
    closedir(d);
  }
  return count;
}

// Connections still in the backlog of the helper's listening socket, as
// the kernel counts them for that socket alone (sock_diag), found by the
// file it is bound to. (Other suites' helpers listen at the same path in
// their own mount namespaces, so the path alone would count theirs too.)
int backlogConnections() {
  struct stat bound {};
  if (::stat(socketPath.c_str(), &bound) != 0) {
    return 0;
  }
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) {
    fail(std::string("sock_diag: ") + std::strerror(errno));
    return 0;
  }
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = AF_UNIX;
  query.request.udiag_states = 1U << TCP_LISTEN;
  query.request.udiag_show = UDIAG_SHOW_VFS | UDIAG_SHOW_RQLEN;
  int backlog = 0;
  bool done = ::send(fd, &query, sizeof query, 0) != static_cast<ssize_t>(sizeof query);
  alignas(nlmsghdr) char buffer[32768];
  while (!done) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      break;
    }
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, got);
         message = NLMSG_NEXT(message, got)) {
      if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      auto* socketInfo = static_cast<unix_diag_msg*>(NLMSG_DATA(message));
      int length = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof *socketInfo));
      bool ours = false;
      int queued = 0;
      for (auto* attribute = reinterpret_cast<rtattr*>(socketInfo + 1); RTA_OK(attribute, length);
           attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == UNIX_DIAG_VFS) {
          const auto* file = static_cast<const unix_diag_vfs*>(RTA_DATA(attribute));
          // The kernel's own device number: 12 bits of major, 20 of minor.
          ours = file->udiag_vfs_ino == bound.st_ino && file->udiag_vfs_dev >> 20U == ::major(bound.st_dev) &&
                 (file->udiag_vfs_dev & 0xFFFFFU) == ::minor(bound.st_dev);
        } else if (attribute->rta_type == UNIX_DIAG_RQLEN) {
          queued = static_cast<int>(static_cast<const unix_diag_rqlen*>(RTA_DATA(attribute))->udiag_rqueue);
        }
      }
      backlog += ours ? queued : 0;
    }
  }
  ::close(fd);
  return backlog;
}

// A run outlives the connection that asked for it (case 2 below) and keeps
// its place among the user's 16 connections meanwhile, and a dropped
// connection holds one until the helper has seen it end; over that share
// the helper closes a new connection at once. So the next connection opens
// only while this user (the only one connecting now) holds few enough: the
// helper's sockets beyond its idle ones, and those in its backlog.
void waitWithinShare(const std::string& proc, int idleSockets) {
  constexpr int connectionsAtMost = 12;
  const auto giveUp = Clock::now() + 60s;  // a bound: each ends just after its client

  while (countSockets(proc) - idleSockets + backlogConnections() > connectionsAtMost && Clock::now() < giveUp) {
    std::this_thread::sleep_for(1ms);
  }
}

void droppedConnections(int count, const std::string& proc) {
  const int idleSockets = countSockets(proc);
  std::mt19937 random(20261216);
  int served = 0;
  for (int i = 0; i < count; ++i) {
    waitWithinShare(proc, idleSockets);
    switch (random() % 4) {
      case 0: {  // before authentication
        const int fd = rawConnect();
        if (fd >= 0) {
          ::close(fd);
        }
        break;
      }
      case 1: {  // in the middle of a message
        const int fd = rawConnect();
        if (fd >= 0) {
          sendAll(fd, authentication() + std::string("l\1\0\1\100\0\0\0\1\0\0\0", 12));
          ::close(fd);
        }
        break;
      }
      case 2: {  // during a run (the stand-in sleeps a little)
        if (sd_bus* bus = openBus()) {
          sd_bus_call_method_async(bus, nullptr, nullptr, contract::objectPath, contract::interfaceName,
                                   contract::runExecutableMethod, nullptr, nullptr, "sas", "/usr/bin/cpuctl", 2,
                                   "online", "1010");
          sd_bus_flush(bus);
          std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
          sd_bus_close_unref(bus);
        }
        break;
      }
      default:  // a whole request
        if (sd_bus* bus = openBus()) {
          const Reply r = run(bus, {"/usr/bin/cpuctl", "list"});
          served += (r.ok && r.output == "cpuctl list\n") ? 1 : 0;
          if (!(r.ok && r.output == "cpuctl list\n")) {
            fail("a whole request among dropped connections");
          }
          sd_bus_flush_close_unref(bus);
        }
    }
  }
  std::printf("dropped connections: %d opened, %d whole requests served correctly\n", count, served);
}

// Returns false when a reply was wrong or none was right.
bool parallelClients(int clients, std::chrono::seconds duration) {
  std::atomic<long> correct{0};
  std::atomic<long> wrong{0};
  const auto end = Clock::now() + duration;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      sd_bus* bus = openBus();
      if (bus == nullptr) {
        ++wrong;
        return;
      }
      const std::string input(1000 + c, 'p');
      for (int i = 0; Clock::now() < end; ++i) {
        Reply r;
        bool good = false;
        switch ((c + i) % 4) {
          case 0:
            r = run(bus, {"/usr/bin/cpuctl", "offline",
                          std::to_string(i % 1000)});  // 1000 and up are the stand-in's special cases
            good = r.ok && r.status == 0 && r.output == "cpuctl offline " + std::to_string(i % 1000) + "\n";
            break;
          case 1:
            r = run(bus, {"/usr/bin/cpuctl", "offline", "1024"});
            good = r.ok && r.status == contract::failureStatus && r.output.empty() &&
                   r.error == contract::policyDeniedMarker;
            break;
          case 2:
            r = run(bus, {"/usr/sbin/diskutil", "apfs", "unlockVolume", "disk3s2", "-stdinpassphrase"}, &input);
            good = r.ok && r.status == 0 && r.output == std::to_string(input.size()) + "\n";
            break;
          default:
            r = run(bus, {"/bin/sh", "-c", "/usr/bin/cpuctl list && /usr/bin/cpuctl online 1"});
            good = r.ok && r.status == 0 && r.output == "cpuctl list\ncpuctl online 1\n";
        }
        if (!good && wrong.fetch_add(1) < 5) {
          std::fprintf(stderr, "wrong reply (case %d): ok=%d status=%lld out=[%.60s] err=[%.200s]\n", (c + i) % 4, r.ok,
                       static_cast<long long>(r.status), r.output.c_str(), r.error.c_str());
        } else if (good) {
          ++correct;
        }
      }
      sd_bus_flush_close_unref(bus);
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  std::printf("uid %u: %d parallel clients for %lds: %ld replies correct, %ld wrong\n", ::getuid(), clients,
              static_cast<long>(duration.count()), correct.load(), wrong.load());
  std::fflush(stdout);
  return wrong == 0 && correct > 0;
}

// Starts `program` as another user, with `words` as its arguments. This
// program, setgid, gets the client group back as it starts; the unsigned
// copy runs without it.
pid_t startAs(uid_t user, gid_t group, const std::string& program, const std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (const std::string& w : words) {
    argv.push_back(const_cast<char*>(w.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  }
  argv.push_back(nullptr);
  const pid_t pid = ::fork();  // the child only makes system calls: other threads may run
  if (pid != 0) {
    return pid;
  }
  if (::setgroups(0, nullptr) == 0 && ::setresgid(group, group, group) == 0 && ::setresuid(user, user, user) == 0) {
    ::execv(program.c_str(), argv.data());
  }
  ::_exit(127);
}

bool exitedWell(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The parallel load, spread over users so that each stays within its share
// of the helper's connections (16 per user): root's own clients here (it
// also has the slow misbehaving children's three connections meanwhile) and
// the rest from copies of this program running as other users.
constexpr int rootParallelClients = 12;
constexpr int otherUserParallelClients = 13;
constexpr uid_t otherUsers[] = {1, 2, 3, 65534};  // daemon, bin, sys, nobody

void parallelLoad(std::chrono::seconds duration) {
  std::vector<pid_t> children;
  for (const uid_t user : otherUsers) {
    children.push_back(startAs(
        user, user, "/proc/self/exe",
        {"soak", socketPath, "parallel", std::to_string(duration.count()), std::to_string(otherUserParallelClients)}));
  }
  bool good = parallelClients(rootParallelClients, duration);
  for (const pid_t pid : children) {
    good = exitedWell(pid) && good;
  }
  std::printf("parallel load: %d clients of %zu users\n",
              rootParallelClients + otherUserParallelClients * static_cast<int>(std::size(otherUsers)),
              std::size(otherUsers) + 1);
  if (!good) {
    fail("parallel clients");
  }
}

struct MisbehavingCase {
  const char* name;
  std::vector<std::string> words;
  std::string input;
  std::int64_t status;
  std::string error;
};

// Children that misbehave; each must end with its expected reply.
void misbehavingChildren(const std::vector<MisbehavingCase>& cases) {
  std::vector<std::thread> threads;
  for (const MisbehavingCase& c : cases) {
    threads.emplace_back([&c] {
      sd_bus* bus = openBus();
      const Reply r = bus != nullptr ? run(bus, c.words, c.input.empty() ? nullptr : &c.input) : Reply{};
      if (!r.ok || r.status != c.status || r.error != c.error) {
        fail(std::string("misbehaving child: ") + c.name + " got " + std::to_string(r.status) + " [" + r.error + "]");
      } else {
        std::printf("misbehaving child (%s): %s\n", c.name, c.error.empty() ? "finished" : c.error.c_str());
      }
      if (bus != nullptr) {
        sd_bus_flush_close_unref(bus);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
}

// These take the helper's full time limit whatever the load, so they run
// beside the parallel clients.
const std::vector<MisbehavingCase> slowChildren = {
    {"ignores SIGTERM",
     {"/usr/bin/cpuctl", "offline", "1020"},
     "",
     contract::failureStatus,
     std::string(contract::helperTimeoutMarker)},
    {"descendant keeps the pipes",
     {"/usr/bin/cpuctl", "offline", "1019"},
     "",
     contract::failureStatus,
     std::string(contract::helperTimeoutMarker)},
    {"writes endlessly",
     {"/usr/bin/cpuctl", "offline", "1018"},
     "",
     contract::failureStatus,
     std::string(contract::helperTimeoutMarker)},
};

// These finish by themselves; under the parallel load a 70 MB writer could
// run into the time limit instead, so they run after it.
const std::vector<MisbehavingCase> quickChildren = {
    {"writes too much",
     {"/usr/bin/cpuctl", "offline", "1016"},
     "",
     contract::failureStatus,
     std::string(contract::outputTooLargeMarker)},
    {"exits before reading its input", {"/usr/bin/cpuctl", "offline", "1017"}, std::string(8 << 20, 'i'), 3, ""},
};

void malformedMessages() {
  const std::string auth = authentication();
  const std::vector<std::string> streams = {
      std::string(1, '\0') + "AUTH ANONYMOUS\r\nBEGIN\r\n",               // anonymous: refused
      std::string(1, '\0') + "AUTH EXTERNAL 31303030\r\nBEGIN\r\n",       // another uid claimed
      auth + std::string(4096, '\xff'),                                   // garbage
      auth + std::string("l\1\0\1\0\0\0\x10\1\0\0\0\0\0\0\0", 16),        // a 256 MiB body announced
      auth + std::string("B\1\0\1\0\0\0\0\1\0\0\0\xff\xff\xff\x7f", 16),  // a huge header announced
      std::string(100000, 'A'),                                           // no authentication at all
  };
  for (const std::string& stream : streams) {
    const int fd = rawConnect();
    if (fd < 0) {
      fail("connect for a malformed message");
      continue;
    }
    sendAll(fd, stream);
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline && ::read(fd, sink, sizeof sink) > 0) {
    }
    ::close(fd);
  }
  std::printf("malformed and oversized messages: %zu sent\n", streams.size());
}

int flood(int seconds) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  long opened = 0;
  while (Clock::now() < end) {
    if (sd_bus* bus = openBus()) {  // admission refuses this unsigned copy
      ++opened;
      sd_bus_call_method(bus, nullptr, contract::objectPath, contract::interfaceName, contract::pingMethod, nullptr,
                         nullptr, "");
      sd_bus_flush_close_unref(bus);
    }
  }
  std::printf("flood: %ld unauthorized connections\n", opened);
  return 0;
}

// The flooders run as nobody without the client group, so admission
// refuses them at the group check, before any file is hashed.
void floodWhileServing(const std::string& unsignedCopy) {
  constexpr int flooders = 4;
  constexpr int seconds = 10;
  constexpr uid_t nobody = 65534;
  std::vector<pid_t> children;
  for (int i = 0; i < flooders; ++i) {
    children.push_back(
        startAs(nobody, nobody, unsignedCopy, {unsignedCopy, socketPath, "flood", std::to_string(seconds)}));
  }
  int served = 0;
  double worst = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const auto start = Clock::now();
    served += ping() ? 1 : 0;
    worst = std::max(worst, std::chrono::duration<double>(Clock::now() - start).count());
  }
  for (const pid_t pid : children) {
    waitpid(pid, nullptr, 0);
  }
  std::printf("authorized client during the flood: %d pings served, slowest %.3f s\n", served, worst);
  if (served == 0 || worst > 5.0) {
    fail("authorized client starved by a flood");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[2]) == "flood") {
    socketPath = argv[1];
    return flood(std::stoi(argv[3]));
  }
  if (argc == 5 && std::string(argv[2]) == "parallel") {
    // Every group id the client group this setgid copy started with (its
    // connections still carry it): sanitizer builds check for leaks at exit
    // by tracing the process from a clone of it, which the kernel refuses
    // when the real and effective groups differ and the user is not root.
    const gid_t group = ::getegid();
    if (::setresgid(group, group, group) != 0) {
      std::perror("soak: setresgid");
    }
    socketPath = argv[1];
    return parallelClients(std::stoi(argv[4]), std::chrono::seconds(std::stoi(argv[3]))) ? 0 : 1;
  }
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: soak SOCKET HELPER_PID UNSIGNED_COPY | soak SOCKET parallel SECONDS CLIENTS |\n"
                 "       soak SOCKET flood SECONDS\n");
    return 2;
  }
  socketPath = argv[1];
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // in order with the lines of the other users' copies
  if (const char* allowance = std::getenv("ULMIK_SOAK_MEMORY_ALLOWANCE_MIB")) {
    memoryAllowanceKiB = std::atol(allowance) * 1024;
  }
  const std::string proc = std::string("/proc/") + argv[2];
  const int parallelSeconds =
      std::getenv("ULMIK_SOAK_SECONDS") != nullptr ? std::atoi(std::getenv("ULMIK_SOAK_SECONDS")) : 60;
  ping();  // the first connection compiles the requirement
  // An answered authorization leaves the one bus connection the helper
  // keeps for the next check (where it asks polkit): part of the baseline.
  if (sd_bus* bus = openBus()) {
    const Reply listed = run(bus, {"/usr/bin/cpuctl", "list"});
    sd_bus_flush_close_unref(bus);
    if (!listed.ok || listed.status != 0) {
      std::printf("FAIL: invalid set-up: the first request was not served\n");
      return 1;
    }
  }
  Baseline baseline{};
  if (!idleBaseline(proc, baseline)) {
    std::printf(
        "FAIL: invalid set-up: the helper still serves connections (%d threads) a minute after the first ping\n",
        baseline.threads);
    return 1;
  }

  droppedConnections(1000, proc);
  expectBaseline("after 1000 dropped connections", proc, baseline);

  // The misbehaving children take the helper's full time limit; the
  // parallel clients run meanwhile.
  std::thread misbehaving(misbehavingChildren, std::cref(slowChildren));
  parallelLoad(std::chrono::seconds(parallelSeconds));
  misbehaving.join();
  misbehavingChildren(quickChildren);
  expectBaseline("after parallel clients and bad children", proc, baseline);

  floodWhileServing(argv[3]);
  expectBaseline("after the unauthorized flood", proc, baseline);

  malformedMessages();
  expectBaseline("after malformed messages", proc, baseline);

  std::printf("soak: %d failures\n", failures.load());
  return failures == 0 ? 0 : 1;
}
