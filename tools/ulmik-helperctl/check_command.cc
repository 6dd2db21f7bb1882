#include "ulmik-helperctl/check_command.h"

#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <variant>

#include "policy/command_policy.h"
#include "ulmik-helperctl/json_request.h"

namespace ulmik::tools {

int checkRequest(const std::string& path, const std::vector<std::string>& arguments, std::ostream& out) {
  const bool allowed = policy::isCommandAllowed(path, arguments);
  out << (allowed ? "allowed" : "refused") << '\n';
  return allowed ? 0 : 1;
}

int checkRequestLines(std::istream& in, std::ostream& out) {
  std::string line;
  std::string answer;
  while (std::getline(in, line)) {
    const auto parsed = parsePolicyRequest(line);
    if (const auto* request = std::get_if<PolicyRequest>(&parsed)) {
      answer = policy::isCommandAllowed(request->path, request->arguments) ? R"({"allowed": true})"
                                                                           : R"({"allowed": false})";
    } else {
      answer = R"({"error": )" + nlohmann::json(std::get<RequestError>(parsed).message).dump() + "}";
    }
    out << answer << '\n';
  }
  out.flush();
  return out ? 0 : 2;
}

}  // namespace ulmik::tools
