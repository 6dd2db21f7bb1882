// The per-tool argument grammar: cpuctl decided here, diskutil by verb.
#pragma once

#include <string_view>

#include "policy/arguments.h"

namespace ulmik::verbs {

using policy::Arguments;

// `executablePath` is a canonical tool path; any other path is refused.
bool isAllowedToolCommand(std::string_view executablePath, Arguments arguments);

}  // namespace ulmik::verbs
