// The polkit actions file of the helper, made from the grammar's kinds of
// action: one <action> per kind, `<helper identifier>.<kind id>`.
#pragma once

#include <string>
#include <string_view>

namespace ulmik::tools {

// The whole file, for `helperIdentifier`, as polkit reads
// /usr/share/polkit-1/actions/<helper identifier>.policy.
std::string polkitPolicyFile(std::string_view helperIdentifier);

}  // namespace ulmik::tools
