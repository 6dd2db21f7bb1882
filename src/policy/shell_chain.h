// The one form in which the shell may run: "-c" and a chain of at least two
// cpuctl commands joined by "&&".
#pragma once

#include "fields/arguments.h"

namespace ulmik::policy {

bool isShellChainAllowed(fields::Arguments arguments);

}  // namespace ulmik::policy
