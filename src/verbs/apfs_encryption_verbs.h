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
inline constexpr FieldRule volumeUserSpec{isVolumeUserSpec, "user",
                                          "`disk` or a UUID such as 123e4567-e89b-12d3-a456-426614174000"};

}  // namespace ulmik::verbs
