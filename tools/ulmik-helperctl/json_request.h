// Reading one policy request from a line of JSON:
//   {"path": "...", "arguments": ["...", ...]}
//
// Our own small reader rather than a general JSON library: a JSON string may
// hold an unpaired surrogate escape (\ud800), which common libraries refuse;
// it is kept here in the generalised UTF-8 form so that the policy judges
// the text the client wrote. Keys other than "path" and "arguments" are
// skipped, whatever value they hold.
#pragma once

#include <span>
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

// A request that each line is read into in turn: its strings keep their
// memory, so a stream of requests costs no allocation per line once the
// longest has been seen.
struct ReusableRequest {
  std::string path;
  // The first `count` words are the request's arguments; the rest are
  // kept for their memory.
  std::vector<std::string> words;
  std::size_t count = 0;

  [[nodiscard]] std::span<const std::string> arguments() const { return {words.data(), count}; }
};

// Reads `line` into `request`; on failure returns false with the reason in
// `error`, the same one parsePolicyRequest gives.
bool parsePolicyRequestInto(std::string_view line, ReusableRequest& request, std::string& error);

}  // namespace ulmik::tools
