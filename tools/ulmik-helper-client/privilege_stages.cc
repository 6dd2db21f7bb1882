#include "ulmik-helper-client/privilege_stages.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "build/build_settings.h"

#ifndef __NR_close_range
#define __NR_close_range 436  // the same number on every architecture
#endif

namespace ulmik::client {
namespace {

using process::UniqueFd;

std::string systemError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

std::string groupRefusal(const std::string& reason) {
  return "not running with the " + std::string(build::clientGroup) + " group: " + reason;
}

// A small text file of /proc, read whole; empty when it cannot be read.
std::string readProcText(const char* path) {
  const UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  std::string text;
  if (!file) {
    return text;
  }
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0 || text.size() > 65536) {
      return text;
    }
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

std::string readLink(const char* path) {
  std::array<char, 256> target{};
  const ssize_t length = ::readlink(path, target.data(), target.size());
  return length > 0 && static_cast<std::size_t>(length) < target.size()
             ? std::string(target.data(), static_cast<std::size_t>(length))
             : std::string();
}

long tracerPid() {
  const std::string status = readProcText("/proc/self/status");
  const std::string_view key = "\nTracerPid:";
  const auto at = status.find(key);
  return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + key.size(), nullptr, 10);
}

// Only the initial user namespace maps every gid onto itself.
bool inInitialUserNamespace() { return mapsEveryGidOntoItself(readProcText("/proc/self/gid_map")); }

// Four octal digits, as chmod takes a mode.
std::string octalMode(mode_t mode) {
  std::string digits(4, '0');
  for (std::size_t i = digits.size(); i-- > 0; mode >>= 3U) {
    digits[i] = static_cast<char>('0' + (mode & 07U));
  }
  return digits;
}

// A group as an administrator reads it: its name beside its number (the
// number alone when it has no name). Looked up only on this refusal path,
// where the process holds no privilege and connects to nothing.
std::string groupText(gid_t gid) {
  std::string text = std::to_string(gid);
  struct group entry {};
  struct group* found = nullptr;
  std::vector<char> buffer(4096);
  int error = 0;
  while ((error = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1U << 20U)) {
    buffer.resize(buffer.size() * 2);
  }
  if (error == 0 && found != nullptr && found->gr_name != nullptr) {
    text = std::string(found->gr_name) + " (gid " + text + ")";
  }
  return text;
}

// Why the kernel did not give us the group of our executable, in the order
// of the fixes: the install first, then what kept a setgid file from
// acting. A diagnosis that cannot be made (an unreadable /proc file) adds
// no reason and the next one is tried: the refusal stands either way.
std::string whyGroupNotHeld(int executable, const struct stat& file) {
  if (!S_ISREG(file.st_mode) || (file.st_mode & S_ISGID) == 0) {
    const std::string path = readLink("/proc/self/exe");
    return "the executable " + (path.empty() ? std::string() : path + " ") + "is not installed setgid (mode " +
           octalMode(file.st_mode & 07777U) + ", group " + groupText(file.st_gid) + "; it needs mode 2755, group " +
           std::string(build::clientGroup) + " and owner root)";
  }
  struct statvfs fileSystem {};
  if (::fstatvfs(executable, &fileSystem) == 0 && (fileSystem.f_flag & ST_NOSUID) != 0) {
    return "its file system is mounted nosuid, so the kernel ignored the setgid bit";
  }
  if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1) {
    return "no-new-privileges is set for this process, so the kernel ignored the setgid bit";
  }
  if (const long tracer = tracerPid(); tracer != 0) {
    return "it is being traced (by process " + std::to_string(tracer) + "), so the kernel ignored the setgid bit";
  }
  if (!inInitialUserNamespace()) {
    return "it runs in a user namespace where the group of its executable is not mapped";
  }
  const std::string ownNamespace = readLink("/proc/self/ns/user");
  const std::string initNamespace = readLink("/proc/1/ns/user");
  if (!initNamespace.empty() && ownNamespace != initNamespace) {
    return "it runs in a user namespace (" + ownNamespace + ") where the group of its executable is not mapped";
  }
  return "the kernel did not apply the setgid bit (possibly a container, or a security module prevents it)";
}

void expectGroups(gid_t real, gid_t effective, gid_t saved, const char* stage) {
  gid_t r = 0;
  gid_t e = 0;
  gid_t s = 0;
  if (::getresgid(&r, &e, &s) != 0) {
    throw StageError(systemError(std::string("cannot confirm ") + stage, errno));
  }
  if (r != real || e != effective || s != saved) {
    throw StageError(std::string("did not ") + stage + " (groups are " + std::to_string(r) + " " + std::to_string(e) +
                     " " + std::to_string(s) + ")");
  }
}

// One decimal id as the kernel writes it: digits only, no sign, within 32 bits.
std::optional<std::uint32_t> parseId(std::string_view word) {
  std::uint32_t value = 0;
  const char* const end = word.data() + word.size();
  const auto [stop, error] = std::from_chars(word.data(), end, value);
  if (word.empty() || error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

bool mapsEveryGidOntoItself(std::string_view gidMap) {
  if (gidMap.empty() || gidMap.back() != '\n') {
    return false;
  }
  const std::string_view line = gidMap.substr(0, gidMap.size() - 1);
  if (line.find('\n') != std::string_view::npos) {
    return false;
  }
  // Inside, outside, count: the kernel pads each field with spaces.
  std::array<std::uint32_t, 3> fields{};
  std::size_t found = 0;
  for (std::size_t at = line.find_first_not_of(' '); at != std::string_view::npos;
       at = line.find_first_not_of(' ', at)) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    const std::optional<std::uint32_t> id = parseId(line.substr(at, end - at));
    if (!id || found == fields.size()) {
      return false;
    }
    fields.at(found++) = *id;
    at = end;
  }
  return found == fields.size() && fields[0] == 0 && fields[1] == 0 && fields[2] == 4294967295U;
}

bool openStandardDescriptors() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) {
      continue;
    }
    if (errno != EBADF) {
      return false;
    }
    // Every lower descriptor is open, so this lands on `fd`. Not
    // close-on-exec: it is a standard stream.
    const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (opened != fd) {
      if (opened >= 0) {
        ::close(opened);
      }
      return false;
    }
  }
  return true;
}

Groups checkClientGroup() {
  const UniqueFd executable(::open("/proc/self/exe", O_PATH | O_CLOEXEC));
  if (!executable) {
    throw StageError(groupRefusal(systemError("cannot open its own executable", errno)));
  }
  struct stat file {};
  if (::fstat(executable.get(), &file) != 0) {
    throw StageError(groupRefusal(systemError("cannot examine its own executable", errno)));
  }
  // A real group that already is the client group is fine too: the
  // process holds it either way. Outside the initial user namespace an
  // unmapped group and an unmapped egid both read as the overflow gid and
  // look equal, so there the ids prove nothing.
  const gid_t effective = ::getegid();
  if (!S_ISREG(file.st_mode) || (file.st_mode & S_ISGID) == 0 || file.st_gid != effective ||
      !inInitialUserNamespace()) {
    throw StageError(groupRefusal(whyGroupNotHeld(executable.get(), file)));
  }
  return Groups{::getgid(), effective};
}

void clearEnvironment() {
  if (::clearenv() != 0) {
    throw StageError("cannot empty the environment");
  }
}

void closeInheritedDescriptors() {
  // No fallback loop for kernels before 5.9: a descriptor left open would
  // be worse than refusing to run.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  const int closed = ::close_range(3, ~0U, 0);
#else
  const int closed = static_cast<int>(::syscall(__NR_close_range, 3U, ~0U, 0U));
#endif
  if (closed != 0) {
    throw StageError(systemError("cannot close inherited descriptors", errno));
  }
}

void dropGroupForGood(const Groups& groups) {
  if (::setresgid(groups.real, groups.real, groups.real) != 0) {
    throw StageError(systemError("cannot drop the client group", errno));
  }
  expectGroups(groups.real, groups.real, groups.real, "drop the client group");
}

void keepGroupSavedOnly(const Groups& groups) {
  if (::setresgid(groups.real, groups.real, groups.client) != 0) {
    throw StageError(systemError("cannot set the client group aside", errno));
  }
  expectGroups(groups.real, groups.real, groups.client, "set the client group aside");
}

Connection connectHoldingGroup(const Groups& groups, const char* socketPath, StageObserver observer) {
  if (::setresgid(static_cast<gid_t>(-1), groups.client, static_cast<gid_t>(-1)) != 0) {
    throw StageError(systemError("cannot take the client group for connecting", errno));
  }
  // From here to the drop nothing throws: the group must not outlive this
  // function on any path. The library's connect does socket() and a
  // bounded connect() alone.
  notify(observer, "before-connect");
  Connection connection = ipc::connectToHelper(socketPath);
  dropGroupForGood(groups);
  notify(observer, "after-drop");
  return connection;
}

}  // namespace ulmik::client
