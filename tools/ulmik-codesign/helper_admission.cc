#include "ulmik-codesign/helper_admission.h"

#include <grp.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "build/build_settings.h"
#include "platform/codesign/guest_identity.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/verifier.h"
#include "platform/process/unique_fd.h"
#include "service/client_group.h"
#include "ulmik-codesign/exit_status.h"
#include "ulmik-codesign/input_file.h"
#include "ulmik-codesign/verdict_text.h"

namespace ulmik::codesign_tool {
namespace {

// The gid of the built-in client group; nullopt when there is no such
// group (then nothing is admitted: the helper does not even start). Throws
// when the group database cannot be read.
std::optional<gid_t> clientGroupId() {
  const std::string name(build::clientGroup);
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(1U << 14U);
  int error = 0;
  while ((error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0) {
    throw std::system_error(error, std::generic_category(), "cannot look up the group " + name);
  }
  if (found == nullptr) {
    return std::nullopt;
  }
  return found->gr_gid;
}

}  // namespace

int helperAdmissionCommand(const std::string& file) {
  const process::UniqueFd fd = openInputFile(file);
  if (!fd) {
    return usage;
  }
  const std::string groupName(build::clientGroup);
  std::vector<std::string> failures;
  // The helper's own start-up check: on a group it refuses, it admits no one.
  if (const auto trusted = service::trustedClientGroup(groupName); std::holds_alternative<std::string>(trusted)) {
    failures.push_back("the helper does not start: " + std::get<std::string>(trusted));
  }
  const std::optional<gid_t> group = clientGroupId();
  // Without the group no file can be of it (said above); the other file checks still say what else is amiss.
  for (std::string defect : codesign::installationDefects(fd.get(), group.value_or(static_cast<gid_t>(-1)))) {
    if (defect != "is not of the client group") {
      failures.push_back(std::move(defect));
    } else if (group) {
      failures.push_back(defect.append(" ").append(groupName));
    }
  }
  // The helper need not ask this: a client run from such a mount never
  // holds the group, so it is refused at connect.
  struct statvfs mount {};
  if (::fstatvfs(fd.get(), &mount) != 0) {
    const std::error_code error(errno, std::generic_category());
    printError(file + ": cannot examine its mount: " + error.message());
    return internal;
  }
  if ((mount.f_flag & ST_NOSUID) != 0) {
    failures.emplace_back("lies on a nosuid mount (the kernel does not grant its group there)");
  }

  const codesign::Checked<codesign::TrustAnchors> anchors = codesign::loadTrustAnchors(build::trustAnchorPem);
  if (!anchors.ok()) {
    printError("built-in trust anchor: " + anchors.verdict().reason);
    return internal;
  }
  const codesign::CompiledRequirement compiled = codesign::compileRequirement(build::clientRequirementText);
  if (!compiled.verdict.ok()) {
    // The helper would refuse every client then.
    failures.push_back("the built-in requirement does not compile: " + verdictText(compiled.verdict));
  } else {
    const codesign::Verdict verdict = codesign::checkValidity(fd.get(), compiled.requirement, *anchors);
    if (verdict.status == codesign::errSecCSInternalError) {
      printError(file + ": " + verdictText(verdict));
      return internal;
    }
    if (!verdict.ok()) {
      failures.push_back("signature: " + verdictText(verdict));
    }
  }

  if (failures.empty()) {
    std::cout << file << ": admitted by this build's helper (installed as its client, signed as "
              << build::clientRequirementText << ")\n";
    return yes;
  }
  std::cout << file << ": not admitted by this build's helper:\n";
  for (const std::string& failure : failures) {
    std::cout << "  " << failure << "\n";
  }
  return no;
}

}  // namespace ulmik::codesign_tool
