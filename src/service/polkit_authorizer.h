// The runner's authorization step for one admitted connection, answered by
// the system's polkit authority about that connection's peer.
//
// The subject is the peer process as admission pinned it: its pid (held by
// the connection's pidfd for the life of the request, so pid and start
// time name exactly that process) and the uid the kernel recorded at
// connect. The check waits on the request's own connection thread, which
// counts against its user's share of the connections and holds no other
// user's; while it waits, the connection's socket is watched, and a client
// that goes away cancels it.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "platform/polkit/authority_client.h"
#include "runner/authorization.h"

namespace ulmik::service {

// How long a check may wait for a person to authenticate: 3 minutes is time
// enough to find and type a password, and with the 60-second run after it
// still ends before the client library gives up on its call (5 minutes).
// No connection deadline runs while a method is being answered, so this
// bound is the one that keeps a waiting check from waiting forever.
inline constexpr std::chrono::milliseconds authorizationLimit = std::chrono::minutes(3);

class PolkitAuthorizer final : public runner::Authorizer {
 public:
  struct Peer {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    int pidfd = -1;   // the connection's; outlives every request on it
    int socket = -1;  // the connection's socket, watched for a hang-up
  };

  PolkitAuthorizer(Peer peer, polkit::AuthorityClient authority, std::chrono::milliseconds limit = authorizationLimit)
      : peer_(peer), authority_(std::move(authority)), limit_(limit) {}

  runner::AuthorizationRecord authorize(const runner::AuthorizationRequest& request) override;

 private:
  Peer peer_;
  polkit::AuthorityClient authority_;
  std::chrono::milliseconds limit_;
};

// The record's answer for the authority's verdict.
runner::AuthorizationAnswer answerFor(polkit::Verdict verdict);

}  // namespace ulmik::service
