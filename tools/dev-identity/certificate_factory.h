// Makes certificate authorities and code-signing leaves: the development
// identity of a fresh build, and the fixtures of the tests. Never for
// production identities: keys are unprotected and live in files.
#pragma once

#include <string>
#include <vector>

#include "platform/codesign/openssl_handles.h"

namespace ulmik::devpki {

struct Identity {
  codesign::X509Ptr certificate;
  codesign::EvpPkeyPtr key;

  [[nodiscard]] std::string certificatePem() const;
  [[nodiscard]] std::string privateKeyPem() const;
};

struct LeafOptions {
  std::string commonName = "Developer";
  std::vector<std::string> organizationalUnits;
  bool codeSigning = true;  // extended key usage codeSigning, else emailProtection
  bool expired = false;     // valid two years ago to one year ago
};

// A self-signed CA.
Identity makeAuthority(const std::string& commonName);
// A CA signed by `issuer`.
Identity makeIntermediate(const std::string& commonName, const Identity& issuer);
// A leaf signed by `issuer`, or self-signed when `issuer` is null.
Identity makeLeaf(const LeafOptions& options, const Identity* issuer);

}  // namespace ulmik::devpki
