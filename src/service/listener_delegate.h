// Client admission: a connection is served only when the process on the
// other end runs code whose signature is valid and satisfies the client
// requirement. The only part of the helper that logs.
#pragma once

#include <string_view>

#include "platform/codesign/requirement.h"
#include "platform/codesign/trust_anchors.h"
#include "platform/codesign/verdict_cache.h"
#include "platform/ipc/listener.h"

namespace ulmik::service {

// The requirement compiled from `requirementText` once, at the first call,
// even when connections arrive together; absent for good if it does not
// compile (log line 1).
const codesign::Requirement* clientRequirement(std::string_view requirementText);

class UlmikPrivilegedHelperListenerDelegate final : public ipc::ListenerDelegate {
 public:
  // `requirementText` and `anchors` are the build's: the client requirement
  // and the trust anchors it names.
  UlmikPrivilegedHelperListenerDelegate(std::string_view requirementText, const codesign::TrustAnchors& anchors)
      : requirementText_(requirementText), anchors_(anchors) {}

  bool shouldAcceptNewConnection(ipc::Connection& connection) override;
  bool isClientAuthorized(const ipc::Connection& connection) const;

 private:
  std::string_view requirementText_;
  const codesign::TrustAnchors& anchors_;
  // A client that connects again is not hashed again while its file is
  // unchanged (see VerdictCache for when that is sound).
  mutable codesign::VerdictCache verdicts_;
};

}  // namespace ulmik::service
