// ulmik-helper-client-probe: the client's own code with an observer that
// prints, at each privilege stage, one line to standard error:
//   stage NAME RGID EGID SGID ENVCOUNT OPENFDS
// A test build only; the installed client has no observer.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "ulmik-helper-client/client.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

int openDescriptorCount() {
  rlimit limit{};
  rlim_t highest = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < highest) {
    highest = limit.rlim_cur;
  }
  int count = 0;
  for (rlim_t fd = 0; fd < highest; ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) {
      ++count;
    }
  }
  return count;
}

void printStage(const char* stage) noexcept {
  gid_t real = 0;
  gid_t effective = 0;
  gid_t saved = 0;
  if (::getresgid(&real, &effective, &saved) != 0) {
    return;
  }
  int environmentCount = 0;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    ++environmentCount;
  }
  char line[160];
  const int length = std::snprintf(line, sizeof line, "stage %s %u %u %u %d %d\n", stage, real, effective, saved,
                                   environmentCount, openDescriptorCount());
  if (length > 0 && static_cast<std::size_t>(length) < sizeof line) {
    // Nothing to do if standard error is gone: the test then sees no line.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, static_cast<std::size_t>(length));
  }
}

}  // namespace

int main(int argc, char** argv) { return ulmik::client::runClient(argc, argv, &printStage); }
