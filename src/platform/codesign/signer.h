// Signing an executable in place (the last step of a client's build:
// stripping afterwards removes the signature).
#pragma once

#include <string>
#include <string_view>

#include "platform/codesign/status.h"

namespace ulmik::codesign {

struct SigningIdentity {
  std::string certificatePem;  // the leaf
  std::string privateKeyPem;
  std::string chainPem;  // intermediates, may be empty
};

// Replaces an existing signature. The file is rewritten through a
// temporary file in the same directory and renamed over, keeping its mode.
Verdict signFile(const std::string& path, const SigningIdentity& identity, const std::string& identifier);

}  // namespace ulmik::codesign
