// ulmik-helper: the root helper daemon. No arguments, no configuration, no
// environment (beyond socket activation's): everything is compiled in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <variant>

#include "build/build_settings.h"
#include "contract/helper_contract.h"
#include "platform/codesign/guest_code.h"
#include "platform/codesign/trust_anchors.h"
#include "platform/ipc/listener.h"
#include "platform/log/system_log.h"
#include "service/client_group.h"
#include "service/listener_delegate.h"

namespace {

int fail(const std::string& message) {
  // Should stderr itself fail, the exit status still tells.
  static_cast<void>(std::fprintf(stderr, "ulmik-helper: %s\n", message.c_str()));
  return 1;
}

// Like a daemon its service manager starts, whoever started it: working
// directory "/" (no user can move it, and relative paths mean one thing),
// umask 022, descriptors 0-2 open (so no socket ever lands there and
// receives log lines), and SIGPIPE ignored (a closed stderr or client must
// not end the helper).
// Empty when done, else why not.
std::optional<std::string> becomeDaemonProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", O_RDWR) != fd) {
      return "cannot open /dev/null onto a closed standard descriptor";
    }
  }
  if (::chdir("/") != 0) {
    return std::string("cannot change to /: ") + std::strerror(errno);
  }
  ::umask(022);
  std::signal(SIGPIPE, SIG_IGN);  // NOLINT(cert-err33-c): cannot fail for a valid signal
  return std::nullopt;
}

// The children inherit this environment and nothing of the starter's.
// Called after socket activation has taken its variables.
bool resetEnvironment() {
  return ::clearenv() == 0 &&
         ::setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1) == 0 &&
         ::setenv("LANG", "C.UTF-8", 1) == 0;
}

}  // namespace

int main() {
  using namespace ulmik;  // NOLINT(google-build-using-namespace)
  if (const std::optional<std::string> problem = becomeDaemonProcess()) {
    return fail(*problem);
  }
  log::openSystemLog("ulmik-helper");
  const codesign::Checked<codesign::TrustAnchors> anchors = codesign::loadTrustAnchors(build::trustAnchorPem);
  if (!anchors.ok()) {
    // A build fault: without an anchor no client could ever be admitted.
    return fail("built-in trust anchor unusable: " + anchors.verdict().reason);
  }
  const std::variant<gid_t, std::string> group = service::trustedClientGroup(build::clientGroup);
  if (const auto* reason = std::get_if<std::string>(&group)) {
    return fail("refusing to start: " + *reason);
  }
  try {
    ipc::Listener listener(contract::socketPath);
    if (!resetEnvironment()) {
      return fail("cannot reset the environment");
    }
    service::UlmikPrivilegedHelperListenerDelegate delegate(build::clientRequirementText, *anchors,
                                                            {std::get<gid_t>(group), codesign::ownUserNamespace()});
    listener.setDelegate(&delegate);
    listener.resume();
    listener.run();
  } catch (const std::exception& e) {
    // No socket to listen on (platform/ipc throws), or no memory.
    return fail(e.what());
  }
}
