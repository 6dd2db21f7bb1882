// The "apfs" sub-verbs for encryption, passphrases, hints and roles.
// Passphrases travel only on the tool's standard input: the only
// passphrase flags accepted are the standard-input forms.
#pragma once

#include <span>
#include <string_view>

#include "verbs/grammar.h"

namespace ulmik::verbs {

std::span<const Command> apfsEncryptionCommands();

// "disk" exactly (after trimming) or a UUID.
bool isVolumeUserSpec(std::string_view text);

}  // namespace ulmik::verbs
