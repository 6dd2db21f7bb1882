// The code requirement language, in the subset the helper uses:
//   identifier "ID"
//   anchor apple generic            (the chain ends at a built-in anchor)
//   certificate leaf[subject.OU] = "TEAM"
// joined by "and". Keywords are case-sensitive and values are quoted.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/codesign/status.h"

namespace ulmik::codesign {

struct IdentifierClause {
  std::string identifier;
};
struct AnchorClause {};
struct LeafOrganizationalUnitClause {
  std::string organizationalUnit;
};

using RequirementClause = std::variant<IdentifierClause, AnchorClause, LeafOrganizationalUnitClause>;

// Every clause must hold.
struct Requirement {
  std::vector<RequirementClause> clauses;
};

struct CompiledRequirement {
  Verdict verdict;
  Requirement requirement;
};

// errSecCSReqInvalid for text that is not a requirement at all;
// errSecCSReqUnsupported for requirement language beyond the subset.
CompiledRequirement compileRequirement(std::string_view text);

}  // namespace ulmik::codesign
