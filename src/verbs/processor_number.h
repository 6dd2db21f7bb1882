// cpuctl's processor operand: how the policy reads it, and how the cpuctl
// this project installs reads it too, so that the number the helper judged
// is the number the tool acts on ("+5" and "007" included).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "fields/decimal_integer.h"

namespace ulmik::verbs {

// Numbers at or above this are refused: far beyond any machine's processor
// count, and small enough that a number is never mistaken for something else.
inline constexpr std::uint64_t processorLimit = 1024;

// The processor an operand names, or nothing when it is not a strict decimal
// below processorLimit (fields::readDecimalInteger: an optional sign, ASCII
// digits, nothing around them).
inline std::optional<unsigned> processorNumber(std::string_view argument) {
  if (!fields::isDecimalBelow(argument, processorLimit)) {
    return std::nullopt;
  }
  return static_cast<unsigned>(*fields::readDecimalInteger(argument));
}

}  // namespace ulmik::verbs
