// UUID parsing from text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ulmik::text {

using Uuid = std::array<std::uint8_t, 16>;

// Parses the standard 36-character form: 32 hexadecimal digits (either
// letter case) in groups of 8-4-4-4-12 separated by hyphens. Nothing else,
// no braces, no "urn:uuid:" and no surrounding white space, converts.
std::optional<Uuid> parseUuid(std::string_view text);

}  // namespace ulmik::text
