// ulmik-helper: the root helper daemon. No arguments, no configuration, no
// environment (beyond socket activation's): everything is compiled in.
#include <cstdio>
#include <exception>
#include <string>

#include "build/build_settings.h"
#include "platform/codesign/trust_anchors.h"
#include "platform/ipc/listener.h"
#include "platform/log/system_log.h"
#include "service/listener_delegate.h"

int main() {
  using namespace ulmik;  // NOLINT(google-build-using-namespace)
  log::openSystemLog("ulmik-helper");
  codesign::TrustAnchors anchors;
  std::string error;
  if (!codesign::loadTrustAnchors(build::trustAnchorPem, anchors, error)) {
    // A build fault: without an anchor no client could ever be admitted.
    std::fprintf(stderr, "ulmik-helper: built-in trust anchor unusable: %s\n", error.c_str());
    return 1;
  }
  try {
    ipc::Listener listener("/run/" + std::string(build::helperIdentifier) + ".sock");
    service::UlmikPrivilegedHelperListenerDelegate delegate(build::clientRequirementText, anchors);
    listener.setDelegate(&delegate);
    listener.resume();
    listener.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ulmik-helper: %s\n", e.what());
    return 1;
  }
}
