// Value rules shared by several verb grammars, built on the field rules.
#pragma once

#include <string_view>

namespace ulmik::verbs {

// A size without the resize keywords "limits" and "mapsize".
bool isPlainSize(std::string_view argument);

// A partition count: a decimal integer of at least 1.
bool isPartitionCount(std::string_view argument);

// The name of a partition triplet, judged with its format: after a
// free-space word it must be "free" in any letter case, else a volume name
// that suits the format.
bool isTripletName(std::string_view name, std::string_view format);

}  // namespace ulmik::verbs
