// A library that announces itself on standard error when the loader maps
// it: the client test preloads it to see whether LD_PRELOAD took effect.
#include <unistd.h>

namespace {

__attribute__((constructor)) void announce() {
  static constexpr char text[] = "PRELOADED\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, sizeof text - 1);
}

}  // namespace
