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

// Why a file was not signed. The kinds are what a caller acts on
// differently (ulmik-codesign turns them into its exit statuses).
enum class SigningFailure {
  none,
  unfitIdentity,  // the certificate may not sign code, or the key is not its key
  badInput,       // the identifier, a PEM text or the file to sign cannot be used
  systemError,    // the cryptography or writing the signed file failed
};

// The input a failure is about, so that a caller can name it.
enum class SigningInput { file, identifier, certificate, key, chain };

struct SigningResult {
  SigningFailure failure = SigningFailure::none;
  SigningInput input = SigningInput::file;
  std::string reason;  // names no file: the caller knows them

  [[nodiscard]] bool ok() const { return failure == SigningFailure::none; }
};

// Whether the leaf must be one the helper can accept: the codeSigning
// extended key usage and exactly one OU (the team). Only the verifier's
// tests skip it, to make the signatures the verifier must still refuse.
enum class LeafCheck { required, skipped };

// Replaces an existing signature. Every refusal comes before the file is
// touched; the signed file is written beside it and renamed over it,
// keeping its mode.
SigningResult signFile(const std::string& path, const SigningIdentity& identity, const std::string& identifier,
                       LeafCheck leafCheck = LeafCheck::required);

}  // namespace ulmik::codesign
