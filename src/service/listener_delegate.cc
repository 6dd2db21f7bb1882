#include "service/listener_delegate.h"

#include <memory>
#include <variant>

#include "build/build_settings.h"
#include "platform/codesign/guest_code.h"
#include "platform/codesign/guest_identity.h"
#include "platform/codesign/verifier.h"
#include "platform/log/system_log.h"
#include "service/helper_protocol.h"
#include "service/polkit_authorizer.h"

namespace ulmik::service {

const codesign::Requirement* UlmikPrivilegedHelperListenerDelegate::clientRequirement() const {
  std::call_once(requirementCompiled_, [this] {
    codesign::CompiledRequirement compiled = codesign::compileRequirement(requirementText_);
    if (!compiled.verdict.ok()) {
      log::logLine("PrivilegedHelper: failed to create SecRequirement: %d", compiled.verdict.status);
      return;
    }
    requirement_ = std::make_unique<const codesign::Requirement>(std::move(compiled.requirement));
  });
  return requirement_.get();
}

namespace {

// Log line 4: the peer's code, or the kernel's word for it, does not pass.
std::string requirementNotMet(pid_t pid, codesign::Status status) {
  return "PrivilegedHelper: code signing requirement not met for pid " + std::to_string(pid) + ": " +
         std::to_string(status);
}

// The audit's words for a failed verdict: what the status means, then why.
std::string reasonOf(const codesign::Verdict& verdict) {
  return std::string(codesign::describeStatus(verdict.status)) + ": " + verdict.reason;
}

// The identifier and team of a client that satisfied `requirement`, as its
// clauses fix them (the check proved them equal), so that an admission
// answered from the verdict cache reads nothing more of the file; empty
// where the requirement does not name them.
codesign::SignedIdentity requiredIdentity(const codesign::Requirement& requirement) {
  codesign::SignedIdentity identity;
  for (const codesign::RequirementClause& clause : requirement.clauses) {
    if (const auto* identifier = std::get_if<codesign::IdentifierClause>(&clause)) {
      identity.identifier = identifier->identifier;
    } else if (const auto* unit = std::get_if<codesign::LeafOrganizationalUnitClause>(&clause)) {
      identity.team = unit->organizationalUnit;
    }
  }
  return identity;
}

// The authorization step of an admitted connection's requests: the
// system's polkit authority about this peer, or none in a build that asks
// no authority (ULMIK_AUTHORIZATION=none). Every connection's client is a
// copy of one, so that they share the kept bus connections.
std::unique_ptr<runner::Authorizer> authorizerFor(const ipc::Connection& connection) {
  if constexpr (!build::authorizeByPolkit) {
    return nullptr;
  }
  static const polkit::AuthorityClient systemAuthority;
  return std::make_unique<PolkitAuthorizer>(
      PolkitAuthorizer::Peer{connection.processIdentifier(), connection.userIdentifier(),
                             connection.processDescriptor(), connection.socketDescriptor()},
      systemAuthority);
}

}  // namespace

UlmikPrivilegedHelperListenerDelegate::Admission UlmikPrivilegedHelperListenerDelegate::admit(
    const ipc::Connection& connection) const {
  Admission admission = decide(connection);
  for (const std::string& line : admission.lines) {
    log::logLine("%s", line.c_str());
  }
  return admission;
}

UlmikPrivilegedHelperListenerDelegate::Admission UlmikPrivilegedHelperListenerDelegate::decide(
    const ipc::Connection& connection) const {
  Admission admission;
  const pid_t pid = connection.processIdentifier();
  admission.peer.uid = connection.userIdentifier();
  admission.peer.pid = pid;
  admission.peer.budget = budget_;
  admission.peer.budgetKey = connection.shareUser();
  const codesign::Requirement* requirement = clientRequirement();
  if (requirement == nullptr) {
    admission.lines.emplace_back("PrivilegedHelper: SecRequirement not available \u2014 rejecting all connections");
    admission.reason = "the client requirement does not compile";
    return admission;
  }
  if (pid < 1) {
    admission.reason = "the kernel cannot name the peer process (another pid namespace)";
    return admission;
  }
  if (connection.groupIdentifier() != client_.group) {
    admission.lines.push_back(requirementNotMet(pid, codesign::errSecCSGuestInvalid));
    admission.reason =
        "not in the client group at connect (effective gid " + std::to_string(connection.groupIdentifier()) + ")";
    return admission;
  }
  const codesign::Checked<codesign::GuestCode> code = codesign::copyGuestCode(connection.processDescriptor(), pid);
  if (!code.ok()) {
    admission.lines.push_back("PrivilegedHelper: SecCodeCopyGuestWithAttributes failed for pid " + std::to_string(pid) +
                              ": " + std::to_string(code.verdict().status));
    admission.reason = reasonOf(code.verdict());
    return admission;
  }
  // The file examined below, named as it was opened; refusals above leave
  // it out (see AuditedPeer::executable).
  admission.peer.executable = executablePathOf(code->executable.get());
  codesign::Verdict checked = codesign::checkGuestIdentity(*code, client_);
  if (!checked.ok()) {
    admission.lines.push_back(requirementNotMet(pid, checked.status));
    admission.reason = reasonOf(checked);
    return admission;
  }
  checked = verdicts_.checkValidity(code->executable.get(), *requirement, anchors_);
  if (checked.ok()) {
    codesign::SignedIdentity required = requiredIdentity(*requirement);
    admission.peer.codeIdentifier = std::move(required.identifier);
    admission.peer.team = std::move(required.team);
  }
  if (admission.peer.codeIdentifier.empty() || admission.peer.team.empty()) {
    // What the signature claims. Only a peer that holds the client group
    // and runs root's setgid file gets here, so only such a file is read.
    if (const codesign::Checked<codesign::SignedIdentity> signer = codesign::readSignedIdentity(code->executable.get());
        signer.ok()) {
      admission.peer.codeIdentifier = signer->identifier;
      admission.peer.team = signer->team;
    }
  }
  if (!checked.ok()) {
    admission.lines.push_back(requirementNotMet(pid, checked.status));
    admission.reason = reasonOf(checked);
    return admission;
  }
  admission.accepted = true;
  return admission;
}

bool UlmikPrivilegedHelperListenerDelegate::isClientAuthorized(const ipc::Connection& connection) const {
  return admit(connection).accepted;
}

bool UlmikPrivilegedHelperListenerDelegate::shouldAcceptNewConnection(ipc::Connection& connection) {
  Admission admission = decide(connection);
  if (admission.accepted) {
    admission.peer.userName = userNameOf(admission.peer.uid);
    auditAdmission(admission.peer, true, {});
    connection.setExportedInterface(makeHelperInterface(
        std::make_shared<UlmikPrivilegedHelperTool>(runner::defaultExecutionLimits, authorizerFor(connection)),
        std::make_shared<const AuditedPeer>(std::move(admission.peer))));
    connection.resume();
    return true;
  }
  // A flooding peer's refusals past its budget are counted, not logged:
  // neither the lines nor the entry reach the system log or the journal
  // (the summary tells how many); only a stderr that is not the journal
  // still gets the lines.
  admission.lines.push_back("PrivilegedHelper: rejected connection from unauthorized client (pid=" +
                            std::to_string(connection.processIdentifier()) + ")");
  const bool inFull = refusalInBudget(admission.peer);
  for (const std::string& line : admission.lines) {
    if (inFull) {
      log::logLine("%s", line.c_str());
    } else {
      log::logLineToStderrOnly(line);
    }
  }
  if (inFull) {
    auditAdmission(admission.peer, false, admission.reason);
  }
  return false;
}

void UlmikPrivilegedHelperListenerDelegate::connectionOverShare(const ipc::Peer& peer, uid_t shareUser,
                                                                ipc::UserShares::Full full) {
  AuditedPeer audited;
  audited.uid = peer.userIdentifier;
  audited.pid = peer.processIdentifier;
  audited.budget = budget_;
  audited.budgetKey = shareUser;
  auditOverShare(audited, full == ipc::UserShares::Full::user ? OverShare::userShare : OverShare::helperFull);
}

void UlmikPrivilegedHelperListenerDelegate::flushRefusalSummaries() { auditRefusalSummaries(budget_->flush()); }

}  // namespace ulmik::service
