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
inline constexpr FieldRule plainSize{isPlainSize, "size",
                                     "a size such as 10g, 1.5T or 50% (a number and a unit b s k m g t p %), 0 or R"};

// A partition count: a decimal integer of at least 1.
bool isPartitionCount(std::string_view argument);
inline constexpr FieldRule partitionCount{isPartitionCount, "count", "a count of at least 1"};

// The name of a partition triplet, judged with its format: after a
// free-space word it must be "free" in any letter case, else a volume name
// that suits the format.
bool isTripletName(std::string_view name, std::string_view format);
inline constexpr PairedFieldRule tripletName{
    isTripletName, "partition-name",
    "a partition name: `free` in any letter case after `Free Space` or `free`, else a volume name its format "
    "allows (MS-DOS FAT32 and ExFAT: 1 to 11 characters, none of \"*/:<>?\\|+,.;=[]; others: 1 to 127 "
    "characters without / or :)"};

// One partition: its format, its name (judged with the format) and its size.
inline constexpr auto partitionTriplet = layout({
    {fields::partitionFormat},
    paired(tripletName, 0),
    {plainSize},
});

}  // namespace ulmik::verbs
