// The step between the command policy and the run: whether the person
// behind the request may do what it asks. The runner knows only this
// interface; the service gives it the system's authority (polkit), which
// knows who the peer is.
//
// Fail safe: only `yes` lets a request run. Every other answer, an
// authority that cannot be reached included, is the not_authorized reply.
#pragma once

#include <string>
#include <string_view>

#include "policy/requested_action.h"

namespace ulmik::runner {

enum class AuthorizationAnswer { notAsked, yes, no, challengeDismissed, authorityUnavailable };

// The audit trail's words: "yes", "no", "challenge dismissed", "authority
// unavailable"; "" for notAsked.
std::string_view answerText(AuthorizationAnswer answer);

struct AuthorizationRecord {
  std::string actionId;
  AuthorizationAnswer answer = AuthorizationAnswer::notAsked;
};

// What is asked: the polkit action id (`<helper identifier>.<kind>`) and
// the request's action, whose tool, verb and device become the details.
struct AuthorizationRequest {
  std::string actionId;
  policy::RequestedAction action;
};

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // Answers on the request's own thread, however long the authority takes
  // (each implementation bounds that); throws nothing.
  virtual AuthorizationRecord authorize(const AuthorizationRequest& request) = 0;
};

// The action id of `action` under this build's helper identifier.
std::string actionIdFor(const policy::RequestedAction& action);

}  // namespace ulmik::runner
