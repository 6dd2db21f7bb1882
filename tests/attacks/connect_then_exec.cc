// Connects to the helper, then execs PROGRAM in the connecting process
// while a child keeps the connection and speaks on it only after the exec:
// by the time the helper looks, the process the kernel recorded at connect
// runs PROGRAM (the installed setgid client), but it connected as us.
//   connect_then_exec SOCKET PROGRAM [ARG...]
// Prints "pid N" (the connecting process), "ready" once PROGRAM runs, then
// "outcome ..." of the child's calls, and then ends PROGRAM. PROGRAM is
// kept alive meanwhile: its standard input is a pipe the child holds open
// and its standard error a pipe already full, so it blocks reading its
// input or writing its first complaint.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "attack_support.h"

namespace {

// Fills the pipe behind `fd` to capacity, leaving `fd` blocking again.
bool fill(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return false;
  }
  const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  return errno == EAGAIN && ::fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: connect_then_exec SOCKET PROGRAM [ARG...]\n");
    return 2;
  }
  const int connection = attacks::connectTo(argv[1]);
  if (connection < 0) {
    attacks::say("outcome", "error (connect: " + attacks::errorText(errno) + ")");
    return 1;
  }
  const pid_t connector = ::getpid();
  attacks::say("pid", std::to_string(connector));

  int input[2];
  int errors[2];
  int execed[2];  // end of file for the child once the exec happened
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0 || ::pipe2(execed, O_CLOEXEC) != 0 ||
      !fill(errors[1])) {
    attacks::say("outcome", "error (pipes: " + attacks::errorText(errno) + ")");
    return 1;
  }
  const pid_t keeper = ::fork();
  if (keeper < 0) {
    attacks::say("outcome", "error (fork: " + attacks::errorText(errno) + ")");
    return 1;
  }
  if (keeper == 0) {
    ::close(execed[1]);
    char byte = 0;
    if (::read(execed[0], &byte, 1) != 0) {
      attacks::say("outcome", "error (exec of the program failed)");
      ::kill(connector, SIGKILL);
      return 1;
    }
    attacks::say("ready", argv[2]);
    attacks::say("outcome", attacks::callOver(connection));
    ::kill(connector, SIGKILL);
    return 0;
  }
  if (::dup2(input[0], STDIN_FILENO) < 0 || ::dup2(errors[1], STDERR_FILENO) < 0) {
    return 1;
  }
  ::execv(argv[2], argv + 2);
  const char failed = 'x';
  [[maybe_unused]] const ssize_t written = ::write(execed[1], &failed, 1);
  return 127;
}
