#include "platform/codesign/guest_identity.h"

#include <sys/stat.h>

namespace ulmik::codesign {

Verdict checkGuestIdentity(const GuestCode& code, const ClientInstallation& expected) {
  if (!(code.userNamespace == expected.userNamespace)) {
    // Its group map could have made any group its own.
    return {errSecCSGuestInvalid, "peer runs in another user namespace"};
  }
  struct stat file {};
  if (::fstat(code.executable.get(), &file) != 0 || !S_ISREG(file.st_mode)) {
    return {errSecCSGuestInvalid, "peer executable is not a regular file"};
  }
  if (file.st_uid != 0) {
    return {errSecCSGuestInvalid, "peer executable is not owned by root"};
  }
  if (file.st_gid != expected.group || (file.st_mode & S_ISGID) == 0) {
    return {errSecCSGuestInvalid, "peer executable is not setgid to the client group"};
  }
  if ((file.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return {errSecCSGuestInvalid, "peer executable is writable by group or others"};
  }
  return {};
}

}  // namespace ulmik::codesign
