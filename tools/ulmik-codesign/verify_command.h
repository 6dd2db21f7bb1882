// ulmik-codesign verify: checks a file's signature against a trust anchor
// and a requirement.
#pragma once

#include <string>

namespace ulmik::codesign_tool {

struct VerifyArguments {
  std::string anchor;       // a PEM file; empty: the built-in anchor
  std::string requirement;  // empty: the chain to the anchor alone
  std::string file;
};

// An ExitStatus.
int verifyCommand(const VerifyArguments& arguments);

}  // namespace ulmik::codesign_tool
