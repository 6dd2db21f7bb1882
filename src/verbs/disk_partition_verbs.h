// diskutil verbs that erase a whole disk and lay out, add, split and merge
// partitions.
#pragma once

#include <span>

#include "verbs/grammar.h"

namespace ulmik::verbs {

std::span<const Command> diskPartitionCommands();

}  // namespace ulmik::verbs
