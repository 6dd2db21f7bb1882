// Connects to the helper and asks, as whatever process runs it: the peer
// for attacks whose point is where it runs (a user namespace of its own).
//   call_helper SOCKET
// Prints "pid N", "userns NS" (the user namespace it runs in) and
// "outcome ...".
#include <unistd.h>

#include <string>

#include "attack_support.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: call_helper SOCKET\n");
    return 2;
  }
  attacks::say("pid", std::to_string(::getpid()));
  char userNamespace[64] = {};
  if (::readlink("/proc/self/ns/user", userNamespace, sizeof userNamespace - 1) > 0) {
    attacks::say("userns", userNamespace);
  }
  const int fd = attacks::connectTo(argv[1]);
  if (fd < 0) {
    attacks::say("outcome", "error (connect: " + attacks::errorText(errno) + ")");
    return 1;
  }
  attacks::say("outcome", attacks::callOver(fd));
  return 0;
}
