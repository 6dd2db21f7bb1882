// Strict reading of a numeric argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ulmik::fields {

// An optional sign and one or more ASCII digits, nothing else (no white
// space, no other digits), within the signed 64-bit range.
std::optional<std::int64_t> readDecimalInteger(std::string_view text);

// The text reads as a number below `limit`, compared as unsigned so that
// every negative value is out of range.
bool isDecimalBelow(std::string_view text, std::uint64_t limit);

}  // namespace ulmik::fields
