// The input of `run --input FILE|-`, read by ulmik-helperctl with the
// user's own rights. From a terminal the typed bytes are not echoed (a
// passphrase, usually); the terminal gets its settings back on every way
// out, also when a signal ends or stops the program meanwhile.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace ulmik::tools {

struct RequestInput {
  std::optional<std::string> bytes;  // none: `problem` says why
  std::string problem;
};

// `source` is a file path or "-" for the standard input. The prompt for a
// terminal goes to `prompt`.
RequestInput readRequestInput(const std::string& source, std::ostream& prompt);

}  // namespace ulmik::tools
