/*
 * Checks one file's signature: it picks the PEM trust anchor, compiles the requirement, opens the
 * file and hands all three to checkValidity. Each step runs only when the one before it succeeded,
 * so the verdict line on standard output appears only once the check itself has returned. An
 * earlier failure ends in a usage or internal status instead.
 */
#include "ulmik-codesign/verify_command.h"

#include <iostream>
#include <optional>

#include "build/build_settings.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/verifier.h"
#include "platform/process/unique_fd.h"
#include "ulmik-codesign/exit_status.h"
#include "ulmik-codesign/input_file.h"
#include "ulmik-codesign/verdict_text.h"

namespace ulmik::codesign_tool {

int verifyCommand(const VerifyArguments& arguments) {
  std::optional<std::string> pem = std::string(build::trustAnchorPem);
  if (!arguments.anchor.empty()) {
    pem = readInputFile(arguments.anchor);
  }
  if (!pem) {
    return usage;
  }
  codesign::Checked<codesign::TrustAnchors> anchors = codesign::loadTrustAnchors(*pem);
  if (!anchors.ok()) {
    printError((arguments.anchor.empty() ? std::string("built-in trust anchor") : arguments.anchor) + ": " +
               anchors.verdict().reason);
    // Who supplied the anchor decides the status: a built-in one that does not load is the tool's
    // own failure, a file named by the caller is a usage error.
    return arguments.anchor.empty() ? internal : usage;
  }
  // Without a requirement, "valid" still means a chain to the anchor.
  const codesign::CompiledRequirement compiled =
      codesign::compileRequirement(arguments.requirement.empty() ? "anchor apple generic" : arguments.requirement);
  if (!compiled.verdict.ok()) {
    printError("requirement: " + verdictText(compiled.verdict));
    return usage;
  }
  const process::UniqueFd fd = openInputFile(arguments.file);
  if (!fd) {
    return usage;
  }
  const codesign::Verdict verdict = codesign::checkValidity(fd.get(), compiled.requirement, *anchors);
  std::cout << arguments.file << ": " << verdictText(verdict) << "\n";
  return exitStatusOf(verdict);
}

}  // namespace ulmik::codesign_tool
