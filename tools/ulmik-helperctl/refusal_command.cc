#include "ulmik-helperctl/refusal_command.h"

#include <optional>
#include <ostream>
#include <string_view>

#include "build/build_settings.h"
#include "client/failure_explanation.h"
#include "contract/helper_contract.h"
#include "policy/command_policy.h"
#include "verbs/action_kind.h"
#include "verbs/tool_table.h"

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

// Why the policy here refuses the request, as `check --explain` says it. The
// reply carries no reason (the helper tells a refused client nothing), so
// this is the local policy's word: the same code, but maybe not the same
// version as the helper's.
std::string localReasonLine(const std::string& path, const std::vector<std::string>& arguments) {
  const policy::ExplainedVerdict verdict = policy::explainCommandAsTheHelper(path, arguments);
  if (verdict.executable) {
    return "the local command policy allows this request (" + verdict.reason +
           "); the helper's policy differs from this one";
  }
  return "the local command policy says: " + verdict.reason;
}

// A bare tool name, as a shell would find it on PATH: the helper takes
// only full paths, so name those of the tools by that name.
std::optional<std::string> fullPathHint(const std::string& path) {
  if (path.empty() || path.find('/') != std::string::npos) {
    return std::nullopt;
  }
  std::vector<std::string_view> candidates;
  for (const verbs::Tool& tool : verbs::toolTable()) {
    candidates.push_back(tool.path);
  }
  candidates.push_back(policy::shellPath);
  std::string matches;
  for (const std::string_view candidate : candidates) {
    if (candidate.substr(candidate.rfind('/') + 1) == path) {
      matches += matches.empty() ? "" : " or ";
      matches += candidate;
    }
  }
  if (matches.empty()) {
    return std::nullopt;
  }
  return "did you mean " + matches + "?";
}

}  // namespace

std::vector<std::string> refusalLines(const std::string& marker, const std::string& path,
                                      const std::vector<std::string>& arguments) {
  if (marker == contract::notAuthorizedMarker) {
    return {notAuthorizedLine(path, arguments)};
  }
  if (marker == contract::policyDeniedMarker) {
    std::vector<std::string> lines{client::explainFailure(marker), localReasonLine(path, arguments)};
    if (std::optional<std::string> hint = fullPathHint(path)) {
      lines.push_back(std::move(*hint));
    }
    return lines;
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
