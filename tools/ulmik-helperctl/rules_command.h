// `ulmik-helperctl rules`: what this build's command policy allows, as
// `sudo -l` answers "what may I run". Written by walking the tables the
// policy itself runs on, so it cannot differ from what the helper decides.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace ulmik::tools {

// The listing on `out`; `--help` for usage. Exit status 0, or 2 for a
// usage error or output that could not be written.
int rulesMain(const std::vector<std::string>& wordsAfterRules, std::ostream& out, std::ostream& err);

// The listing alone.
void writeRules(std::ostream& out);

}  // namespace ulmik::tools
