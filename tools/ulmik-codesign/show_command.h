// ulmik-codesign show: what a file's signature holds.
#pragma once

#include <string>

namespace ulmik::codesign_tool {

// An ExitStatus: yes when the file carries a signature that decodes.
int showCommand(const std::string& file);

}  // namespace ulmik::codesign_tool
