// Runs PROGRAM as nobody inside a user namespace whose group map, written
// by root, makes the client group that namespace's group 0. Once it takes
// group 0 the kernel records the client group for its connections (as
// SO_PEERCRED reports it outside) although it never executed the setgid
// client: the helper must refuse it for the namespace alone.
//   forged_group_namespace CLIENT_GID PROGRAM [ARG...]     (as root)
// Prints "gid-at-connect G": SO_PEERCRED of a probe connection the
// namespaced process makes before it execs PROGRAM.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>

#include "attack_support.h"

namespace {

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.close();
  return !file.fail();
}

// Abstract: nothing on disk, gone with the listener.
sockaddr_un probeAddress() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "ulmik-attacks-probe-" + std::to_string(::getpid());
  name.copy(address.sun_path + 1, sizeof address.sun_path - 2);
  return address;
}

socklen_t probeLength(const sockaddr_un& address) {
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(address.sun_path + 1));
}

[[noreturn]] void childFails(const char* what) {
  attacks::say("outcome", std::string("error (") + what + ": " + attacks::errorText(errno) + ")");
  ::_exit(1);
}

// The namespaced side: nobody, a user namespace of its own, the client
// group as its group once root has mapped it; then PROGRAM.
[[noreturn]] void child(uid_t nobody, gid_t nogroup, int unshared, int mapped, const sockaddr_un& probe,
                        char** program) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(nogroup, nogroup, nogroup) != 0 ||
      ::setresuid(nobody, nobody, nobody) != 0) {
    childFails("drop to nobody");
  }
  if (::unshare(CLONE_NEWUSER) != 0) {
    childFails("unshare(CLONE_NEWUSER)");
  }
  char byte = 'u';
  if (::write(unshared, &byte, 1) != 1 || ::read(mapped, &byte, 1) != 1) {
    childFails("waiting for the maps");
  }
  if (::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) {
    childFails("take the mapped ids");
  }
  const int probeSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probeSocket < 0 || ::connect(probeSocket, reinterpret_cast<const sockaddr*>(&probe), probeLength(probe)) != 0) {
    childFails("probe connect");
  }
  ::close(probeSocket);
  ::execv(program[0], program);
  childFails("exec");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: forged_group_namespace CLIENT_GID PROGRAM [ARG...]\n");
    return 2;
  }
  const auto clientGid = static_cast<gid_t>(std::strtoul(argv[1], nullptr, 10));
  const passwd* nobody = ::getpwnam("nobody");
  const group* nogroup = ::getgrnam("nogroup");
  if (nobody == nullptr || nogroup == nullptr) {
    std::fprintf(stderr, "forged_group_namespace: no nobody or nogroup\n");
    return 1;
  }
  const sockaddr_un probe = probeAddress();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&probe), probeLength(probe)) != 0 ||
      ::listen(listener, 1) != 0) {
    std::perror("forged_group_namespace: probe listener");
    return 1;
  }
  int unshared[2];
  int mapped[2];
  if (::pipe2(unshared, O_CLOEXEC) != 0 || ::pipe2(mapped, O_CLOEXEC) != 0) {
    std::perror("forged_group_namespace: pipe");
    return 1;
  }
  const pid_t namespaced = ::fork();
  if (namespaced < 0) {
    std::perror("forged_group_namespace: fork");
    return 1;
  }
  if (namespaced == 0) {
    child(nobody->pw_uid, nogroup->gr_gid, unshared[1], mapped[0], probe, argv + 2);
  }
  ::close(unshared[1]);
  char byte = 0;
  if (::read(unshared[0], &byte, 1) != 1) {
    std::fprintf(stderr, "forged_group_namespace: the child did not make its namespace\n");
    ::waitpid(namespaced, nullptr, 0);
    return 1;
  }
  // Only root can map a group the namespace's owner does not have.
  const std::string proc = "/proc/" + std::to_string(namespaced);
  if (!writeFile(proc + "/setgroups", "deny") ||
      !writeFile(proc + "/uid_map", "0 " + std::to_string(nobody->pw_uid) + " 1") ||
      !writeFile(proc + "/gid_map", "0 " + std::to_string(clientGid) + " 1")) {
    std::perror("forged_group_namespace: writing the maps");
    ::kill(namespaced, SIGKILL);
    ::waitpid(namespaced, nullptr, 0);
    return 1;
  }
  if (::write(mapped[1], &byte, 1) != 1) {
    return 1;
  }
  pollfd waiting{listener, POLLIN, 0};
  if (::poll(&waiting, 1, 10'000) == 1) {
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (accepted >= 0 && ::getsockopt(accepted, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
      attacks::say("gid-at-connect", std::to_string(credentials.gid));
    }
  }
  int status = 0;
  ::waitpid(namespaced, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
