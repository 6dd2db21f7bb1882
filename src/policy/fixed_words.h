// What the audit trail records of a refused request's arguments: only the
// words the grammar itself knows (verbs and sub-verbs, literal operands,
// option words), each only where a row of the grammar puts that very word.
// Every other word may be a value the client chose, a secret among them (a
// passphrase given where the grammar takes none), and is never recorded.
//
// A pure function over the same tables the policy walks; it decides
// nothing (the verdict is the policy's).
#pragma once

#include <string>
#include <string_view>

#include "fields/arguments.h"

namespace ulmik::policy {

// Stands for a word that is not recorded.
inline constexpr std::string_view unrecordedWord = "_";

// The arguments, space-separated, with each word that is not a fixed word
// of `judgedPath`'s grammar at its place given as unrecordedWord:
// "apfs unlockVolume _ _ _". `judgedPath` is the path as judged
// (judgedPath() in command_policy.h): for the shell, "-c" is its one fixed
// word (the chain is a value); for a path that is no tool, no word is.
std::string fixedWordsOf(std::string_view judgedPath, fields::Arguments arguments);

}  // namespace ulmik::policy
