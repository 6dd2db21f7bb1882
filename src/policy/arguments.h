// The argument vector of a request, as the client sent it.
#pragma once

#include <span>
#include <string>

namespace ulmik::policy {

using Arguments = std::span<const std::string>;

}  // namespace ulmik::policy
