// The audit trail: one journal entry per admission decision, per run
// request and at start (message IDs and fields in audit_events.h), beside
// the five admission lines, which stay as they are. Refusal reasons go here
// and never into a reply or those lines.
//
// What a client chose (its executable's path, the request's path and
// arguments) is bounded (audit::textLimit, audit::argumentsLimit; a cut
// sets ULMIK_TRUNCATED=1) and made valid UTF-8 (a byte that is not becomes
// U+FFFD) before it is logged. The input bytes are never logged, nor their
// size: the length of a passphrase is a clue to it. Only the method name
// tells that there was input.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ulmik::service {

struct AuditedPeer {
  uid_t uid = static_cast<uid_t>(-1);
  pid_t pid = 0;
  // The file admission opened through the pinned peer process (its path
  // when opened); empty when admission refused before opening one: a path
  // read later by pid could name a program the connection did not come
  // from (the peer exec'd, or its pid was reused). The entry then has no
  // ULMIK_PEER_EXE, and its reason tells where admission stopped.
  std::string executable;
  std::string codeIdentifier;  // empty unless its signature decoded
  std::string team;
};

// The path of the open file `fd` (its /proc/self/fd link); empty when it
// cannot be read.
std::string executablePathOf(int fd);

void auditAdmission(const AuditedPeer& peer, bool accepted, std::string_view reason);

struct AuditedRequest {
  std::string_view method;
  std::string_view path;
  std::span<const std::string> arguments;
  std::int64_t status = 0;
  std::string_view standardOutput;
  std::string_view standardError;
  std::chrono::microseconds duration{0};
  std::string_view actionId = {};
  std::string_view authorization = {};
};

// The verdict and reason come from the reply, as the wire contract defines
// them: status -1 with the policy_denied marker is a denial; status -1
// with another marker or a launch error is an allowed request that failed
// (the reason says which); anything else is the tool's status.
void auditRequest(const AuditedPeer& peer, const AuditedRequest& request);

struct AuditedStartup {
  std::string socketPath;
  bool socketActivated = false;
  std::string requirement;
  std::string clientGroup;
  gid_t clientGid = 0;
  std::string anchorSubject;
};

void auditStartup(const AuditedStartup& startup);

// `text` as valid UTF-8 of at most `limit` bytes (cut on a character
// boundary); `truncated` is set when something was cut.
std::string boundedText(std::string_view text, std::size_t limit, bool& truncated);

// The arguments as a JSON array of strings, each bounded as above, the
// whole at most audit::argumentsLimit bytes (later arguments left out).
std::string argumentsJson(std::span<const std::string> arguments, bool& truncated);

}  // namespace ulmik::service
