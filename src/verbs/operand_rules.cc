#include "verbs/operand_rules.h"

#include <optional>

#include "fields/decimal_integer.h"
#include "fields/field_rules.h"

namespace ulmik::verbs {

bool isPlainSize(std::string_view argument) { return fields::isSizeSpec(argument, false); }

bool isPartitionCount(std::string_view argument) {
  const std::optional<std::int64_t> count = fields::readDecimalInteger(argument);
  return count && *count >= 1;
}

bool isTripletName(std::string_view name, std::string_view format) {
  if (fields::isFreeSpaceWord(format)) {
    return fields::isFreeSpaceName(name);
  }
  return fields::isVolumeNameForFormat(name, format);
}

}  // namespace ulmik::verbs
