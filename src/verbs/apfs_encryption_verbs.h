// The "apfs" sub-verbs for encryption, passphrases, hints and roles.
// Passphrases travel only on the tool's standard input: the only
// passphrase flags accepted are the standard-input forms.
#pragma once

#include <string_view>

#include "policy/arguments.h"

namespace ulmik::verbs {

using policy::Arguments;

// Each checks its sub-verb at index 1, not index 0.
bool isAllowedApfsEncryptVolume(Arguments arguments);
bool isAllowedApfsDecryptVolume(Arguments arguments);
bool isAllowedApfsUnlockVolume(Arguments arguments);
bool isAllowedApfsChangePassphrase(Arguments arguments);
bool isAllowedApfsSetPassphraseHint(Arguments arguments);
bool isAllowedApfsChangeVolumeRole(Arguments arguments);

// "disk" exactly (after trimming) or a UUID.
bool isVolumeUserSpec(std::string_view text);

}  // namespace ulmik::verbs
