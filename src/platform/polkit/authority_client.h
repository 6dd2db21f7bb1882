// The system's authority, polkit, asked over D-Bus through sd-bus (no
// GLib): may this process do this action? One check at a time, on the
// caller's thread, bounded in time, cancelled when the client it is for
// goes away.
//
// Bus connections are kept between checks: a check then costs its one
// round trip, not a connect, an authentication and a Hello as well. Copies
// of a client share its connections, and the daemon's clients are copies
// of one, so that also a client connection's first check finds one made.
// The helper keeps one idle connection (root's connections to the bus are
// shared with every root service), never one that a check left waiting
// for an answer, and none that anything was sent to while idle. Answers
// are never kept: every check asks the authority.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ulmik::polkit {

inline constexpr char authorityName[] = "org.freedesktop.PolicyKit1";
inline constexpr char authorityPath[] = "/org/freedesktop/PolicyKit1/Authority";
inline constexpr char authorityInterface[] = "org.freedesktop.PolicyKit1.Authority";
inline constexpr char cancelledError[] = "org.freedesktop.PolicyKit1.Error.Cancelled";
// CheckAuthorization's flag: the authority may ask a person (through an
// authentication agent) before it answers.
inline constexpr std::uint32_t allowUserInteraction = 1;

// polkit's "unix-process" subject. The pid alone could name another
// process once this one ended; pid and start time together cannot.
struct Subject {
  pid_t pid = 0;
  std::uint64_t startTime = 0;  // clock ticks after boot, /proc/<pid>/stat field 22
  uid_t uid = static_cast<uid_t>(-1);
};

// The start time of the process `pidfd` pins, read by its `pid`; nothing
// when it cannot be read or the process has ended (its pid could then
// already name another).
std::optional<std::uint64_t> processStartTime(pid_t pid, int pidfd);

struct Check {
  std::string actionId;
  std::vector<std::pair<std::string, std::string>> details;
  std::uint32_t flags = allowUserInteraction;
};

enum class Verdict {
  authorized,
  notAuthorized,
  challenge,    // a person would have to authenticate, and no agent can ask
  dismissed,    // the person dismissed the dialog, or the check was cancelled
  clientGone,   // the client went away while waiting; the check was cancelled
  unavailable,  // no bus, no authority, an error or no answer in time
};

class KeptConnection;

class AuthorityClient {
 public:
  // The system bus, for the daemon.
  AuthorityClient();
  // Another bus, by its address (a test's private bus).
  explicit AuthorityClient(std::string busAddress);

  // Asks once. While it waits, `watchedFd` (the client's socket; -1 for
  // none) is watched: when its peer hangs up, the check is cancelled
  // (CancelCheckAuthorization) and the answer is clientGone. Gives up
  // after `limit` (also cancelling). Throws nothing.
  Verdict check(const Subject& subject, const Check& check, int watchedFd, std::chrono::milliseconds limit) const;

 private:
  std::shared_ptr<KeptConnection> connection_;
};

}  // namespace ulmik::polkit
