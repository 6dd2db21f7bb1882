// ulmik-helper: the root helper daemon. No configuration and no environment
// (beyond socket activation's): everything is compiled in. The only
// arguments are --help and --version, which answer and exit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "build/build_settings.h"
#include "contract/helper_contract.h"
#include "platform/codesign/guest_code.h"
#include "platform/codesign/trust_anchors.h"
#include "platform/codesign/verifier.h"
#include "platform/ipc/listener.h"
#include "platform/log/journal_entry.h"
#include "platform/log/system_log.h"
#include "runner/tool_environment.h"
#include "service/audit_trail.h"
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
  return ::clearenv() == 0 && std::ranges::all_of(ulmik::runner::toolEnvironment, [](const auto& variable) {
           return ::setenv(std::string(variable.first).c_str(), std::string(variable.second).c_str(), 1) == 0;
         });
}

// The subjects of the built-in trust anchors, for the start-up entry.
std::string anchorSubjects(const ulmik::codesign::TrustAnchors& anchors) {
  std::string subjects;
  for (const ulmik::codesign::X509Ptr& anchor : anchors.certificates) {
    subjects += (subjects.empty() ? "" : "; ") + ulmik::codesign::subjectText(anchor.get());
  }
  return subjects;
}

void printUsage(std::FILE* to) {
  // Should the stream fail, the exit status still tells.
  static_cast<void>(std::fprintf(to,
                                 "usage: ulmik-helper [-h | --help | --version]\n"
                                 "Serves admitted clients as root, in the foreground, on %s\n"
                                 "(or on the socket its service manager passes). It takes no other arguments.\n",
                                 ulmik::contract::socketPath));
}

// The answer to the command line: nothing when the helper is to run, else
// the exit status after --help, --version or a usage error.
std::optional<int> answerCommandLine(int argc, char** argv) {
  if (argc <= 1) {
    return std::nullopt;
  }
  const std::string_view first = argv[1];
  if (argc == 2 && (first == "--help" || first == "-h")) {
    printUsage(stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc == 2 && first == "--version") {
    static_cast<void>(std::printf("ulmik-helper %s\n", ULMIK_VERSION));
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // Name what was not understood, so that the usage below is not a riddle.
  const bool known = first == "--help" || first == "-h" || first == "--version";
  std::string complaint;
  if (known) {
    complaint = std::string(first) + " takes no other argument ('" + argv[2] + "')";
  } else if (first.starts_with('-')) {
    complaint = "unknown option '" + std::string(first) + "'";
  } else {
    complaint = "unexpected argument '" + std::string(first) + "'";
  }
  static_cast<void>(std::fprintf(stderr, "ulmik-helper: %s\n", complaint.c_str()));
  printUsage(stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ulmik;  // NOLINT(google-build-using-namespace)
  if (const std::optional<int> status = answerCommandLine(argc, argv)) {
    return *status;
  }
  if (::geteuid() != 0) {
    return fail("must run as root (it runs the tools for its clients as root); started as uid " +
                std::to_string(::geteuid()));
  }
  if (const std::optional<std::string> problem = becomeDaemonProcess()) {
    return fail(*problem);
  }
  log::openSystemLog("ulmik-helper");
  if (!log::journalPresent() && !log::systemLogPresent()) {
    // Not fatal (a container may collect stderr), but nobody may think
    // requests are recorded.
    static_cast<void>(
        std::fputs("ulmik-helper: warning: neither the journal (/run/systemd/journal/socket) nor /dev/log exists: "
                   "requests will leave no trace in any log\n",
                   stderr));
  }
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
    // Before any connection's thread exists, so that every thread has the
    // termination signals blocked and only the listener takes them.
    listener.stopOnTerminationSignals();
    if (!resetEnvironment()) {
      return fail("cannot reset the environment");
    }
    service::UlmikPrivilegedHelperListenerDelegate delegate(build::clientRequirementText, *anchors,
                                                            {std::get<gid_t>(group), codesign::ownUserNamespace()});
    listener.setDelegate(&delegate);
    listener.resume();
    service::auditStartup({listener.socketPath(), listener.socketActivated(), std::string(build::clientRequirementText),
                           std::string(build::clientGroup), std::get<gid_t>(group), anchorSubjects(*anchors)});
    if (!listener.socketActivated()) {
      // Whoever started it by hand sees that it serves, and where; under
      // socket activation the start-up entry says the same.
      static_cast<void>(std::fprintf(stderr, "ulmik-helper: listening on %s (pid %d)\n", listener.socketPath().c_str(),
                                     static_cast<int>(::getpid())));
    }
    listener.run();  // throws nothing once connections' threads may run
    // Connections in flight are cut: their threads still use the delegate
    // and the anchors, so the process ends here, without running any
    // destructor under them, once its socket is gone; nothing may throw
    // out of here.
    try {
      delegate.flushRefusalSummaries();
    } catch (const std::exception& e) {
      static_cast<void>(std::fprintf(stderr, "ulmik-helper: refusal summaries not logged: %s\n", e.what()));
    }
    listener.removeOwnSocket();
    std::_Exit(0);
  } catch (const std::exception& e) {
    // No socket to listen on (platform/ipc throws), or no memory.
    return fail(e.what());
  }
}
