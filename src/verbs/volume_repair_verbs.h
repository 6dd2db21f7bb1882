// diskutil verbs that act on one existing volume or disk.
#pragma once

#include <span>

#include "verbs/grammar.h"

namespace ulmik::verbs {

std::span<const Command> volumeRepairCommands();

}  // namespace ulmik::verbs
