// Checking a signed executable against a requirement.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/openssl_handles.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/signature_format.h"
#include "platform/codesign/status.h"
#include "platform/codesign/trust_anchors.h"

namespace ulmik::codesign {

// What a signature blob says, once its DER, its CMS shape and its
// signature over the code directory have been checked.
struct DecodedSignature {
  CmsPtr cms;
  X509Ptr signer;
  X509StackPtr certificates;  // every certificate the CMS carries
  CodeDirectory directory;
};

// The signature blob alone: exact DER, one signer, embedded content, the
// signature over the code directory, and the code directory's form.
Checked<DecodedSignature> decodeSignature(std::string_view blob);

// A signature as the file holds it.
struct StoredSignature {
  Trailer trailer;
  std::string blob;
};

// Reads the trailer and the blob of the file open at `fd`.
Checked<StoredSignature> readSignature(int fd);

// Checks the clauses of `requirement` against the signer; the leaf must
// always allow code signing.
Verdict checkRequirement(const DecodedSignature& decoded, const Requirement& requirement, const TrustAnchors& anchors);

// The SHA-256 of the content, read with pread from `fd` (never mapped, so a
// file truncated meanwhile is an error, not a crash).
Verdict checkContentHash(int fd, const Trailer& trailer, const CodeDirectory& directory);

// All of the above, in that order, with the error queue cleared first.
Verdict checkValidity(int fd, const Requirement& requirement, const TrustAnchors& anchors);

// What a signature claims, for the audit trail: the code identifier and
// the team (the leaf's one OU; empty when it has not exactly one). The
// signature over the code directory is checked, the chain and the content
// are not: these are claims, not verdicts.
struct SignedIdentity {
  std::string identifier;
  std::string team;
};
Checked<SignedIdentity> readSignedIdentity(int fd);

// The leaf's subject organisational units.
std::vector<std::string> organizationalUnits(X509* certificate);
std::string subjectText(X509* certificate);

}  // namespace ulmik::codesign
