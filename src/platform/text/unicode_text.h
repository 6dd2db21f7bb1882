// Unicode text services used by the argument rules. Texts are UTF-8.
//
// Every function is pure and thread-safe and never throws for a failure of
// ICU: the rules above it are verdicts, so a failure answers in the way
// that refuses (no count, no match, not equal). ASCII texts take fast paths
// that give the same answers as the Unicode algorithms.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ulmik::text {

// True for the code points of the Unicode White_Space property: the space
// separators (Zs), U+0009 to U+000D, U+0085, U+2028 and U+2029.
bool isWhiteSpace(char32_t codePoint);

// The text without its leading and trailing White_Space code points.
std::string_view trimWhiteSpace(std::string_view text);

// Number of user-perceived characters (extended grapheme clusters, UAX #29);
// none when ICU cannot count them (its rule data missing, say), so that a
// length limit refuses rather than passes.
std::optional<std::size_t> graphemeCount(std::string_view text);

// True when `text` has at most `limit` user-perceived characters; false
// when they cannot be counted.
bool hasAtMostCharacters(std::string_view text, std::size_t limit);

// True when `text` starts with `prefix` and a grapheme cluster boundary
// follows it, so that "/" with a combining mark is not a leading "/".
bool beginsWithCharacters(std::string_view text, std::string_view prefix);

// Equality under Unicode default case folding.
bool equalsIgnoringCase(std::string_view text, std::string_view other);

// True when the root-locale lowercase mapping of `text` equals `lowercase`.
bool lowercasedEquals(std::string_view text, std::string_view lowercase);

}  // namespace ulmik::text
