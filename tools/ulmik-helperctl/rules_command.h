// `ulmik-helperctl rules`: what this build's command policy allows, as
// `sudo -l` answers "what may I run". Written by walking the tables the
// policy itself runs on, so it cannot differ from what the helper decides.
#pragma once

#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "verbs/grammar.h"

namespace ulmik::tools {

// The listing on `out`; `--help` for usage. Exit status 0, or 2 for a
// usage error or output that could not be written.
int rulesMain(const std::vector<std::string>& wordsAfterRules, std::ostream& out, std::ostream& err);

// The listing alone.
void writeRules(std::ostream& out);

// The walk behind the listing, for what else is made from the same tables
// (the policy's manual page, the completion): every row that ends a
// command, sub-verb tables followed, in table order, with its verb words
// ("list", "apfs addVolume").
using CommandVisitor = std::function<void(const std::string& verbWords, const verbs::Command& row)>;
void walkCommands(std::span<const verbs::CommandTable> tables, const CommandVisitor& visit);

}  // namespace ulmik::tools
