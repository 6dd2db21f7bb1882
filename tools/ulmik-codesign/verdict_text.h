// How the commands print a verdict of the code-signing layer, and the exit
// status it gives.
#pragma once

#include <string>

#include "platform/codesign/status.h"
#include "ulmik-codesign/exit_status.h"

namespace ulmik::codesign_tool {

// "status -67062: code object is not signed: file too short ..."
inline std::string verdictText(const codesign::Verdict& verdict) {
  std::string text =
      "status " + std::to_string(verdict.status) + ": " + std::string(codesign::describeStatus(verdict.status));
  if (!verdict.reason.empty()) {
    text += ": " + verdict.reason;
  }
  return text;
}

// An internal error is the tool's failure; every other failure is the answer no.
inline int exitStatusOf(const codesign::Verdict& verdict) {
  if (verdict.ok()) {
    return yes;
  }
  return verdict.status == codesign::errSecCSInternalError ? internal : no;
}

}  // namespace ulmik::codesign_tool
