// ulmik-contract-values: prints the helper's contract (helper_contract.h)
// as shell assignments, one NAME='value' a line, for the shell suites to
// eval. Built with the helper, never installed.
#include <cstdio>
#include <string_view>

#include "contract/helper_contract.h"

namespace {

// Single-quoted, so that eval takes every value as it is.
void print(const char* name, std::string_view value) {
  std::printf("%s='", name);
  for (const char c : value) {
    if (c == '\'') {
      // A failed write sticks to stdout; main's ferror() check reports it.
      static_cast<void>(std::fputs("'\\''", stdout));
    } else {
      std::putchar(c);
    }
  }
  std::puts("'");
}

}  // namespace

int main() {
  using namespace ulmik::contract;  // NOLINT(google-build-using-namespace)
  print("socket", socketPath);
  print("object_path", objectPath);
  print("interface", interfaceName);
  print("method_ping", pingMethod);
  print("method_run", runExecutableMethod);
  print("method_run_with_input", runExecutableWithInputMethod);
  std::printf("failure_status=%lld\n", static_cast<long long>(failureStatus));
  print("marker_policy_denied", policyDeniedMarker);
  print("marker_executable_not_found", executableNotFoundMarker);
  print("marker_helper_timeout", helperTimeoutMarker);
  print("marker_output_too_large", outputTooLargeMarker);
  print("marker_not_authorized", notAuthorizedMarker);
  return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
}
