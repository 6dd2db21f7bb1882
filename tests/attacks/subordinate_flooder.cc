// One user with a range of subordinate ids, as newuidmap grants it, holding
// connections from many of them at once: started as root, it forks COUNT
// children that each drop to nobody, make a user namespace of their own,
// get (from root, as newuidmap would write it) a map of their uid 0 onto
// FIRST_UID + k, and then keep PER_CHILD connections open to the helper
// until STOP_FILE exists (at most 5 minutes), connecting again whenever the
// helper closes one. Prints "pid P" per child, "uids A..B", "flooding" once
// every child has made its PER_CHILD connections, and "connections N" (all
// made) at the end.
//   subordinate_flooder SOCKET COUNT FIRST_UID PER_CHILD STOP_FILE
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "attack_support.h"

namespace {

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.flush();
  return static_cast<bool>(file);
}

// In the child: nobody, in a namespace of its own, then uid 0 there once
// the parent has written the maps; holds connections until told to stop.
// Writes a byte to `flooding` once it has made its first PER_CHILD.
[[noreturn]] void flood(const char* socket, int ready, int mapped, int perChild, const char* stopFile, int flooding,
                        int report) {
  char byte = 0;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 ||
      ::unshare(CLONE_NEWUSER) != 0 || ::write(ready, "r", 1) != 1 || ::read(mapped, &byte, 1) != 1 ||
      ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) {
    std::perror("subordinate_flooder: child set-up");
    ::_exit(1);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  std::vector<pollfd> held;
  long made = 0;
  bool told = false;
  while (::access(stopFile, F_OK) != 0 && std::chrono::steady_clock::now() < end) {
    while (static_cast<int>(held.size()) < perChild) {
      const int fd = attacks::connectTo(socket);
      if (fd < 0) {
        break;
      }
      ++made;
      held.push_back({fd, POLLIN, 0});
    }
    if (!told && made >= perChild) {
      told = ::write(flooding, "f", 1) == 1;
    }
    if (held.empty() || ::poll(held.data(), held.size(), 100) < 0) {
      ::usleep(10000);
      continue;
    }
    for (std::size_t i = 0; i < held.size();) {
      if (held[i].revents != 0) {  // closed by the helper: connect again
        ::close(held[i].fd);
        held[i] = held.back();
        held.pop_back();
      } else {
        ++i;
      }
    }
  }
  const std::string line = std::to_string(made) + "\n";
  static_cast<void>(::write(report, line.data(), line.size()));
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: subordinate_flooder SOCKET COUNT FIRST_UID PER_CHILD STOP_FILE\n");
    return 2;
  }
  const int count = std::atoi(argv[2]);
  const long firstUid = std::atol(argv[3]);
  const int perChild = std::atoi(argv[4]);
  const char* stopFile = argv[5];
  int report[2];
  int flooding[2];
  if (::pipe(report) != 0 || ::pipe(flooding) != 0) {
    return 1;
  }
  std::vector<pid_t> children;
  for (int k = 0; k < count; ++k) {
    int ready[2];
    int mapped[2];
    if (::pipe(ready) != 0 || ::pipe(mapped) != 0) {
      return 1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      flood(argv[1], ready[1], mapped[0], perChild, stopFile, flooding[1], report[1]);
    }
    char byte = 0;
    const std::string proc = "/proc/" + std::to_string(child) + "/";
    const std::string map = "0 " + std::to_string(firstUid + k) + " 1\n";
    if (child < 0 || ::read(ready[0], &byte, 1) != 1 || !writeFile(proc + "setgroups", "deny") ||
        !writeFile(proc + "uid_map", map) || !writeFile(proc + "gid_map", map) || ::write(mapped[1], "m", 1) != 1) {
      std::fprintf(stderr, "subordinate_flooder: cannot map child %d\n", k);
      return 1;
    }
    attacks::say("pid", std::to_string(child));
    children.push_back(child);
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(mapped[0]);
    ::close(mapped[1]);
  }
  ::close(report[1]);
  ::close(flooding[1]);
  attacks::say("uids", std::to_string(firstUid) + ".." + std::to_string(firstUid + count - 1));
  int floodingChildren = 0;
  char byte = 0;
  while (floodingChildren < count && ::read(flooding[0], &byte, 1) == 1) {
    ++floodingChildren;
  }
  if (floodingChildren == count) {
    attacks::say("flooding", std::to_string(floodingChildren));
  }
  long total = 0;
  for (const pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  std::FILE* lines = ::fdopen(report[0], "r");
  long made = 0;
  while (lines != nullptr && std::fscanf(lines, "%ld", &made) == 1) {
    total += made;
  }
  attacks::say("connections", std::to_string(total));
  return 0;
}
