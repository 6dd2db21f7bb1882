// Fuzzes the requirement compiler.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/codesign/requirement.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto compiled =
      ulmik::codesign::compileRequirement(std::string_view(reinterpret_cast<const char*>(data), size));
  if (compiled.verdict.ok() && compiled.requirement.clauses.empty()) {
    __builtin_trap();  // a compiled requirement always has a clause
  }
  return 0;
}
