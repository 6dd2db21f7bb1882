/*
 * Decides whether a peer's executable and user namespace match the expected client installation.
 * checkGuestIdentity() compares the namespaces first, then has installationDefects() examine the
 * open file, and reports only the first defect found.
 */
#include "platform/codesign/guest_identity.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace ulmik::codesign {

std::vector<std::string> installationDefects(int fd, gid_t group) {
  struct stat file {};
  if (::fstat(fd, &file) != 0) {
    // Saved at once, because building the string may change errno.
    const int error = errno;
    return {std::string("cannot be examined: ") + std::strerror(error)};
  }
  // Owner, group and mode are judged only for a regular file; from here on the defects add up
  // instead of ending the check.
  if (!S_ISREG(file.st_mode)) {
    return {"is not a regular file"};
  }
  std::vector<std::string> defects;
  if (file.st_uid != 0) {
    defects.emplace_back("is not owned by root");
  }
  if (file.st_gid != group) {
    defects.emplace_back("is not of the client group");
  }
  if ((file.st_mode & S_ISGID) == 0) {
    defects.emplace_back("is not setgid");
  } else if ((file.st_mode & S_IXGRP) == 0) {
    // The kernel grants the group of a setgid file only with group execute.
    defects.emplace_back("is setgid without group execute (the kernel then ignores setgid)");
  }
  if ((file.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    defects.emplace_back("is writable by group or others");
  }
  return defects;
}

Verdict checkGuestIdentity(const GuestCode& code, const ClientInstallation& expected) {
  if (!(code.userNamespace == expected.userNamespace)) {
    // Its group map could have made any group its own.
    return {errSecCSGuestInvalid, "peer runs in another user namespace"};
  }
  if (const std::vector<std::string> defects = installationDefects(code.executable.get(), expected.group);
      !defects.empty()) {
    // The order of the checks in installationDefects() therefore decides which reason a peer with
    // several defects gets.
    return {errSecCSGuestInvalid, "peer executable " + defects.front()};
  }
  return {};
}

}  // namespace ulmik::codesign
