// ulmik-requirement-check: compiles the client requirement with the
// helper's own requirement compiler at build time, so that a text that
// would refuse every client at run time stops the build instead. The
// daemon target depends on its run.
//   ulmik-requirement-check          the build's ULMIK_CLIENT_REQUIREMENT
//   ulmik-requirement-check TEXT     TEXT (for tests)
// Exit 0 when it compiles; else 1 with the setting and the compiler's reason.
#include <cstdio>
#include <string>
#include <string_view>

#include "build/build_settings.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/status.h"

int main(int argc, char** argv) {
  using namespace ulmik;  // NOLINT(google-build-using-namespace)
  if (argc > 2) {
    static_cast<void>(std::fprintf(stderr, "usage: ulmik-requirement-check [TEXT]\n"));
    return 2;
  }
  const std::string_view text = argc == 2 ? std::string_view(argv[1]) : build::clientRequirementText;
  const codesign::CompiledRequirement compiled = codesign::compileRequirement(text);
  if (!compiled.verdict.ok()) {
    // Should stderr fail, the exit status still stops the build.
    static_cast<void>(std::fprintf(stderr, "ULMIK_CLIENT_REQUIREMENT does not compile: %s (%d %s)\n  text: %.*s\n",
                                   compiled.verdict.reason.c_str(), compiled.verdict.status,
                                   std::string(codesign::describeStatus(compiled.verdict.status)).c_str(),
                                   static_cast<int>(text.size()), text.data()));
    return 1;
  }
  return 0;
}
