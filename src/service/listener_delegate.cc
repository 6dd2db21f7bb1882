#include "service/listener_delegate.h"

#include <memory>

#include "platform/codesign/guest_code.h"
#include "platform/codesign/guest_identity.h"
#include "platform/codesign/verifier.h"
#include "platform/log/system_log.h"
#include "service/helper_protocol.h"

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
bool requirementNotMet(pid_t pid, codesign::Status status) {
  log::logLine("PrivilegedHelper: code signing requirement not met for pid %d: %d", pid, status);
  return false;
}

}  // namespace

bool UlmikPrivilegedHelperListenerDelegate::isClientAuthorized(const ipc::Connection& connection) const {
  const codesign::Requirement* requirement = clientRequirement();
  if (requirement == nullptr) {
    log::logLine("PrivilegedHelper: SecRequirement not available \u2014 rejecting all connections");
    return false;
  }
  const pid_t pid = connection.processIdentifier();
  if (pid < 1) {
    return false;
  }
  if (connection.groupIdentifier() != client_.group) {
    return requirementNotMet(pid, codesign::errSecCSGuestInvalid);
  }
  const codesign::Checked<codesign::GuestCode> code = codesign::copyGuestCode(connection.processDescriptor(), pid);
  if (!code.ok()) {
    log::logLine("PrivilegedHelper: SecCodeCopyGuestWithAttributes failed for pid %d: %d", pid, code.verdict().status);
    return false;
  }
  codesign::Verdict checked = codesign::checkGuestIdentity(*code, client_);
  if (checked.ok()) {
    checked = verdicts_.checkValidity(code->executable.get(), *requirement, anchors_);
  }
  return checked.ok() || requirementNotMet(pid, checked.status);
}

bool UlmikPrivilegedHelperListenerDelegate::shouldAcceptNewConnection(ipc::Connection& connection) {
  if (isClientAuthorized(connection)) {
    connection.setExportedInterface(makeHelperInterface());
    connection.resume();
    return true;
  }
  log::logLine("PrivilegedHelper: rejected connection from unauthorized client (pid=%d)",
               connection.processIdentifier());
  return false;
}

}  // namespace ulmik::service
