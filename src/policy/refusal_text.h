// The words of a refusal: where it happened (the path, an argument, a word
// of a shell command) and why, as the explaining walk found it.
#pragma once

#include <string>
#include <string_view>

#include "fields/arguments.h"
#include "verbs/grammar.h"

namespace ulmik::policy {

// Whether a reason may quote what the client sent. `check --explain` shows
// it; the audit trail never records it: a refused word may be a secret (a
// passphrase given where the grammar takes none). Without values a reason
// keeps its place (the path, argument N, byte N) and what was expected
// there, and the grammar's own words.
enum class Quoting : unsigned char { values, none };

// `text` between backticks, as a terminal or a JSON string can show it:
// control characters and bytes that are not UTF-8 as \xHH, a backslash
// doubled, and a long text cut after 60 bytes with "...".
std::string shown(std::string_view text);

// " `text`" (as shown), to follow the place it stands at; nothing without
// values.
std::string quotedAfter(std::string_view text, Quoting quoting);

// "argument 3 `disk3s2x`: not a device identifier ..." or, past the end,
// "missing argument 4: a size ...". Positions count from 1; `noun` names
// what they count ("argument", "word"). Without values: "argument 3: not a
// device identifier ...", and the refusal's detail left out.
std::string positionedReason(std::string_view noun, fields::Arguments words, const verbs::Refusal& refusal,
                             Quoting quoting = Quoting::values);

}  // namespace ulmik::policy
