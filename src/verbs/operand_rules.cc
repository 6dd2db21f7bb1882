#include "verbs/operand_rules.h"

#include <optional>

#include "policy/field_rules.h"
#include "verbs/decimal_integer.h"

namespace ulmik::verbs {

bool isPlainSize(std::string_view argument) { return policy::isSizeSpec(argument, false); }

bool isPartitionCount(std::string_view argument) {
  const std::optional<std::int64_t> count = readDecimalInteger(argument);
  return count && *count >= 1;
}

bool isTripletName(std::string_view name, std::string_view format) {
  if (policy::isFreeSpaceWord(format)) {
    return policy::isFreeSpaceName(name);
  }
  return policy::isVolumeNameForFormat(name, format);
}

}  // namespace ulmik::verbs
