// Reading one policy request from a line of JSON:
//   {"path": "...", "arguments": ["...", ...]}
//
// Our own small reader rather than a general JSON library: a JSON string may
// hold an unpaired surrogate escape (\ud800), which common libraries refuse;
// it is kept here in the generalised UTF-8 form so that the policy judges
// the text the client wrote. Keys other than "path" and "arguments" are
// skipped, whatever value they hold.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ulmik::tools {

struct PolicyRequest {
  std::string path;
  std::vector<std::string> arguments;
};

struct RequestError {
  std::string message;
};

std::variant<PolicyRequest, RequestError> parsePolicyRequest(std::string_view line);

}  // namespace ulmik::tools
