// The bottom of the grammar stack: the argument vector and the rules that
// judge one field of it. Nothing here knows a tool or a verb.
//
// Error style of this layer: every rule is a pure predicate over its text;
// it answers true or false for any input and never throws.
//
// The argument vector of a request, as the client sent it.
#pragma once

#include <span>
#include <string>

namespace ulmik::fields {

using Arguments = std::span<const std::string>;

}  // namespace ulmik::fields
