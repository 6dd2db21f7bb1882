/*
 * Puts authorization answers into words for the audit trail and builds the action id that
 * runCommand asks about and records.
 */
#include "runner/authorization.h"

#include "build/build_settings.h"

namespace ulmik::runner {

std::string_view answerText(AuthorizationAnswer answer) {
  switch (answer) {
    case AuthorizationAnswer::yes:
      return "yes";
    case AuthorizationAnswer::no:
      return "no";
    case AuthorizationAnswer::challengeDismissed:
      return "challenge dismissed";
    case AuthorizationAnswer::authorityUnavailable:
      return "authority unavailable";
    case AuthorizationAnswer::notAsked:
      // Leaves the switch for the empty text, so notAsked yields no words.
      break;
  }
  return "";
}

std::string actionIdFor(const policy::RequestedAction& action) {
  return verbs::actionId(build::helperIdentifier, action.kind);
}

}  // namespace ulmik::runner
