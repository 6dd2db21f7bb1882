// The one form in which the shell may run: "-c" and a chain of at least two
// cpuctl commands joined by "&&".
#pragma once

#include <string>
#include <string_view>

#include "fields/arguments.h"
#include "policy/refusal_text.h"
#include "policy/requested_action.h"

namespace ulmik::policy {

// Characters with a meaning to the shell beyond running the chain: quotes,
// substitutions, redirections, grouping, sequencing, history and tilde
// expansion, and line breaks. "&" is handled by the chain split.
inline constexpr std::string_view shellMetacharacters = ";|`$\\\"'{}()[]<>!~\n\r";
inline constexpr std::string_view chainSeparator = "&&";
inline constexpr std::string_view shellCommandOption = "-c";

// When `why` is given, it receives the reason of a refusal, naming the
// argument (and in the script, the command and its word) where it failed,
// or for an allowed chain, its length; quoting what the client sent only
// with Quoting::values (a metacharacter found is named all the same: it is
// one of the fixed set above).
// When `action` is given, an allowed chain fills it: the strongest kind
// of its commands (verbs/action_kind.h), their verbs and processors.
bool isShellChainAllowed(fields::Arguments arguments, std::string* why = nullptr, Quoting quoting = Quoting::values,
                         RequestedAction* action = nullptr);

}  // namespace ulmik::policy
