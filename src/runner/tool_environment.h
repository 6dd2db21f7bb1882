// The environment the helper's tools run in, whoever started the helper:
// a search path of the system's directories and a UTF-8 locale that every
// system has. The daemon clears its own environment to this at start, and
// its children inherit it.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace ulmik::runner {

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> toolEnvironment = {{
    {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
    {"LANG", "C.UTF-8"},
}};

}  // namespace ulmik::runner
