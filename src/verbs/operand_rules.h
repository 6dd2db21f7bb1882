// Value rules and layouts shared by several verb grammars, built on the
// field rules.
#pragma once

#include <array>
#include <string_view>

#include "fields/field_rules.h"
#include "verbs/grammar.h"

namespace ulmik::verbs {

// A size without the resize keywords "limits" and "mapsize".
bool isPlainSize(std::string_view argument);

// A partition count: a decimal integer of at least 1.
bool isPartitionCount(std::string_view argument);

// The name of a partition triplet, judged with its format: after a
// free-space word it must be "free" in any letter case, else a volume name
// that suits the format.
bool isTripletName(std::string_view name, std::string_view format);

// One partition: its format, its name (judged with the format) and its size.
inline constexpr auto partitionTriplet = layout({
    {fields::isPartitionFormat},
    paired(isTripletName, 0),
    {isPlainSize},
});

}  // namespace ulmik::verbs
