// The words of a refusal: where it happened (the path, an argument, a word
// of a shell command) and why, as the explaining walk found it.
#pragma once

#include <string>
#include <string_view>

#include "fields/arguments.h"
#include "verbs/grammar.h"

namespace ulmik::policy {

// `text` between backticks, as a terminal or a JSON string can show it:
// control characters and bytes that are not UTF-8 as \xHH, a backslash
// doubled, and a long text cut after 60 bytes with "...".
std::string shown(std::string_view text);

// "argument 3 `disk3s2x`: not a device identifier ..." or, past the end,
// "missing argument 4: a size ...". Positions count from 1; `noun` names
// what they count ("argument", "word").
std::string positionedReason(std::string_view noun, fields::Arguments words, const verbs::Refusal& refusal);

}  // namespace ulmik::policy
