#include "ulmik-helperctl/refusal_command.h"

#include <optional>
#include <ostream>

#include "build/build_settings.h"
#include "contract/helper_contract.h"
#include "policy/command_policy.h"
#include "verbs/action_kind.h"

namespace ulmik::tools {
namespace {

constexpr int exitOk = 0;
constexpr int exitUsage = 2;

// The action the request was refused, as the policy names it (relative
// paths read from the helper's directory, as the helper reads them), and
// what an administrator can do about it.
std::string notAuthorizedLine(const std::string& path, const std::vector<std::string>& arguments) {
  const std::optional<policy::AllowedRequest> allowed =
      policy::allowedRequest(path, arguments, policy::helperWorkingDirectory);
  const std::string action =
      allowed ? verbs::actionId(build::helperIdentifier, allowed->action.kind) : std::string("this kind of action");
  return std::string(contract::notAuthorizedMarker) + ": not authorized by the system's polkit policy for " + action +
         " (or the authority could not be asked); an administrator can change that with polkit rules in "
         "/etc/polkit-1/rules.d";
}

}  // namespace

std::vector<std::string> refusalLines(const std::string& marker, const std::string& path,
                                      const std::vector<std::string>& arguments) {
  if (marker == contract::notAuthorizedMarker) {
    return {notAuthorizedLine(path, arguments)};
  }
  return {};
}

int refusalMain(const std::vector<std::string>& wordsAfterRefusal, std::ostream& out, std::ostream& err) {
  auto word = wordsAfterRefusal.begin();
  if (word == wordsAfterRefusal.end()) {
    err << "ulmik-helperctl-policy: refusal needs a MARKER and a PATH\n";
    return exitUsage;
  }
  const std::string& marker = *word++;
  if (word != wordsAfterRefusal.end() && *word == "--") {
    ++word;
  }
  if (word == wordsAfterRefusal.end()) {
    err << "ulmik-helperctl-policy: refusal needs a PATH\n";
    return exitUsage;
  }
  const std::string& path = *word;
  const std::vector<std::string> arguments(word + 1, wordsAfterRefusal.end());
  for (const std::string& line : refusalLines(marker, path, arguments)) {
    out << line << '\n';
  }
  out.flush();
  return out ? exitOk : exitUsage;
}

}  // namespace ulmik::tools
