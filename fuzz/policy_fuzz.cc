// Fuzzes the whole policy entry. The input is split at NUL bytes: the first
// field is the executable path, the rest are the arguments. A second pass
// reads the same bytes as a JSON request line, as `check --jsonl` does.
// Each request is also explained, which must give the same verdict and,
// for a refusal, a reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "policy/command_policy.h"
#include "ulmik-helperctl/json_request.h"

namespace {

void judgeBothWays(const std::string& path, const std::vector<std::string>& arguments) {
  const auto verdict = ulmik::policy::allowedExecutable(path, arguments, "/");
  const auto explained = ulmik::policy::explainCommand(path, arguments, "/");
  if (explained.executable != verdict || explained.reason.empty()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = input.find('\0', start);
    fields.emplace_back(input.substr(start, end - start));
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  const std::string path = fields.front();
  fields.erase(fields.begin());
  judgeBothWays(path, fields);

  const auto parsed = ulmik::tools::parsePolicyRequest(input);
  if (const auto* request = std::get_if<ulmik::tools::PolicyRequest>(&parsed)) {
    judgeBothWays(request->path, request->arguments);
  }
  return 0;
}
