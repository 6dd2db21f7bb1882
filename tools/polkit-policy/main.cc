// ulmik-polkit-policy: writes the helper's polkit actions file, made from
// the command tables' kinds of action, at build time.
//   ulmik-polkit-policy OUTPUT
#include <cstdio>
#include <fstream>

#include "build/build_settings.h"
#include "polkit-policy/policy_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    static_cast<void>(std::fputs("usage: ulmik-polkit-policy OUTPUT\n", stderr));
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << ulmik::tools::polkitPolicyFile(ulmik::build::helperIdentifier);
  out.close();
  if (!out) {
    static_cast<void>(std::fprintf(stderr, "ulmik-polkit-policy: cannot write %s\n", argv[1]));
    return 1;
  }
  return 0;
}
