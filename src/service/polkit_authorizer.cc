#include "service/polkit_authorizer.h"

#include <optional>
#include <string>

namespace ulmik::service {

runner::AuthorizationAnswer answerFor(polkit::Verdict verdict) {
  switch (verdict) {
    case polkit::Verdict::authorized:
      return runner::AuthorizationAnswer::yes;
    case polkit::Verdict::notAuthorized:
      return runner::AuthorizationAnswer::no;
    // A challenge nobody could put (no agent) is one nobody answered.
    case polkit::Verdict::challenge:
    case polkit::Verdict::dismissed:
    case polkit::Verdict::clientGone:
      return runner::AuthorizationAnswer::challengeDismissed;
    case polkit::Verdict::unavailable:
      break;
  }
  return runner::AuthorizationAnswer::authorityUnavailable;
}

runner::AuthorizationRecord PolkitAuthorizer::authorize(const runner::AuthorizationRequest& request) {
  runner::AuthorizationRecord record{request.actionId, runner::AuthorizationAnswer::authorityUnavailable};
  try {
    // Read now, through the pinned pid: without it the subject could name
    // another process, so the authority is not asked at all.
    const std::optional<std::uint64_t> startTime = polkit::processStartTime(peer_.pid, peer_.pidfd);
    if (!startTime) {
      return record;
    }
    polkit::Check check{request.actionId, {{"tool", request.action.tool}, {"verb", request.action.verb}}};
    if (!request.action.objectKey.empty()) {
      check.details.emplace_back(request.action.objectKey, request.action.object);
    }
    record.answer = answerFor(authority_.check({peer_.pid, *startTime, peer_.uid}, check, peer_.socket, limit_));
  } catch (const std::exception&) {
    // No memory for the message: an error, so no run.
  }
  return record;
}

}  // namespace ulmik::service
