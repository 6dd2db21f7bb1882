// Preloaded into a copy of the client that is not setgid: tells the client
// that its own executable is setgid to the group it runs with, so that the
// copy passes its own check and goes on to connect. The helper must refuse
// it all the same.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int fstat(int fd, struct stat* info) noexcept {
  using Real = int (*)(int, struct stat*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fstat"));
  const int result = real(fd, info);
  struct stat executable {};
  if (result == 0 && ::stat("/proc/self/exe", &executable) == 0 && executable.st_dev == info->st_dev &&
      executable.st_ino == info->st_ino) {
    info->st_mode |= S_ISGID;
    info->st_gid = ::getegid();
  }
  return result;
}
