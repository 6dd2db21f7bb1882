// ulmik-codesign sign: signs a file in place.
#pragma once

#include <string>

namespace ulmik::codesign_tool {

struct SignArguments {
  std::string certificate;
  std::string key;
  std::string chain;  // may be empty
  std::string identifier;
  std::string file;
};

// An ExitStatus.
int signCommand(const SignArguments& arguments);

}  // namespace ulmik::codesign_tool
