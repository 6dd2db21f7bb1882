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

// The extended key usage of a leaf; only codeSigning may sign code.
enum class LeafUsage { codeSigning, emailProtection };

// When a certificate is valid: from an hour ago for ten years, or expired
// (valid two years ago to one year ago).
enum class Validity { current, expired };

struct LeafOptions {
  std::string commonName = "Developer";
  std::vector<std::string> organizationalUnits;
  LeafUsage usage = LeafUsage::codeSigning;
  Validity validity = Validity::current;
};

// A self-signed CA.
Identity makeAuthority(const std::string& commonName);
// A CA signed by `issuer`.
Identity makeIntermediate(const std::string& commonName, const Identity& issuer);
// A leaf signed by `issuer`, or self-signed when `issuer` is null.
Identity makeLeaf(const LeafOptions& options, const Identity* issuer);

}  // namespace ulmik::devpki
