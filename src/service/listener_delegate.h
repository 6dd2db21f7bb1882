// Client admission: a connection is served only when the process on the
// other end runs code whose signature is valid and satisfies the client
// requirement. The only part of the helper that logs the admission lines;
// each decision also gets an audit-trail entry (audit_trail.h), which
// carries the reason of a refusal.
//
// On Linux the kernel must first vouch for which code the peer runs (see
// guest_identity.h). In order, each refusal with its log lines:
//   requirement absent                          2, 5
//   process identifier below 1                  5
//   group at connect not the client group       4 (errSecCSGuestInvalid), 5
//   peer gone, its namespace or file unreadable 3 (errSecCSNoSuchCode), 5
//   another user namespace, or an executable
//   that is not root's setgid client file       4 (errSecCSGuestInvalid), 5
//   signature invalid or requirement not met    4 (its status), 5
// Only the last step reads the file's content, so no peer outside the
// client group can make the helper hash anything.
//
// A refusal's lines and entry are written within the peer's refusal budget
// (refusal_budget.h): past it, for a peer that keeps being refused, they
// are counted and summarized instead, so that no user can flood the log
// (the lines still reach a stderr that is not the journal: a hand start's
// terminal, the tests' log file).
// A connection closed for want of a slot (connectionOverShare) is logged
// within the same budget.
//
// Errors in the service layer are values: a verdict, a variant holding the
// reason, an empty optional. Exceptions of the layers below are caught where
// an answer is owed (a method's reply, the daemon's exit status) and turned
// into one.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/guest_identity.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/trust_anchors.h"
#include "platform/codesign/verdict_cache.h"
#include "platform/ipc/listener.h"
#include "service/audit_trail.h"

namespace ulmik::service {

class UlmikPrivilegedHelperListenerDelegate final : public ipc::ListenerDelegate {
 public:
  // `requirementText` and `anchors` are the build's: the client requirement
  // and the trust anchors it names; `client` is how the client is installed.
  UlmikPrivilegedHelperListenerDelegate(std::string_view requirementText, const codesign::TrustAnchors& anchors,
                                        codesign::ClientInstallation client,
                                        std::shared_ptr<RefusalBudget> budget = std::make_shared<RefusalBudget>())
      : requirementText_(requirementText), anchors_(anchors), client_(client), budget_(std::move(budget)) {}

  bool shouldAcceptNewConnection(ipc::Connection& connection) override;
  void connectionOverShare(const ipc::Peer& peer, uid_t shareUser, ipc::UserShares::Full full) override;
  // The summaries owed, written now (the helper is stopping).
  void flushRefusalSummaries();
  bool isClientAuthorized(const ipc::Connection& connection) const;

  // A decision with what the audit trail says of it: the peer (its
  // executable, and its signature's identifier and team when it decodes)
  // and, for a refusal, the reason in words.
  struct Admission {
    bool accepted = false;
    std::string reason;
    AuditedPeer peer;
    std::vector<std::string> lines;  // of a refusal: 2, 3 or 4, before line 5
  };
  // Logs the admission lines as isClientAuthorized does; writes no entry.
  Admission admit(const ipc::Connection& connection) const;

 private:
  // The decision and its lines, logged by the caller.
  Admission decide(const ipc::Connection& connection) const;

  // The requirement compiled from this delegate's text once, at its first
  // connection, even when connections arrive together; absent for good if
  // it does not compile (log line 1).
  const codesign::Requirement* clientRequirement() const;

  const std::string requirementText_;
  mutable std::once_flag requirementCompiled_;
  mutable std::unique_ptr<const codesign::Requirement> requirement_;
  const codesign::TrustAnchors& anchors_;
  const codesign::ClientInstallation client_;
  // A client that connects again is not hashed again while its file is
  // unchanged (see VerdictCache for when that is sound).
  mutable codesign::VerdictCache verdicts_;
  const std::shared_ptr<RefusalBudget> budget_;
};

}  // namespace ulmik::service
