// ulmik-codesign: signs client executables for the helper, verifies them
// the way the helper does, and shows what a signature holds.
#include <fcntl.h>

#include <CLI/CLI.hpp>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "build/build_settings.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/signer.h"
#include "platform/codesign/verifier.h"
#include "platform/process/unique_fd.h"

namespace {

using namespace ulmik::codesign;  // NOLINT(google-build-using-namespace)

bool readText(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "ulmik-codesign: cannot read " << path << "\n";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

int sign(const std::string& certificate, const std::string& key, const std::string& chain,
         const std::string& identifier, const std::string& file) {
  SigningIdentity identity;
  if (!readText(certificate, identity.certificatePem) || !readText(key, identity.privateKeyPem) ||
      (!chain.empty() && !readText(chain, identity.chainPem))) {
    return 2;
  }
  const Verdict verdict = signFile(file, identity, identifier);
  if (!verdict.ok()) {
    std::cerr << "ulmik-codesign: " << file << ": " << verdict.reason << "\n";
    return 1;
  }
  std::cout << file << ": signed as " << identifier << "\n";
  return 0;
}

std::optional<TrustAnchors> anchorsFrom(const std::string& anchorPath) {
  std::string pem = ulmik::build::trustAnchorPem;
  if (!anchorPath.empty() && !readText(anchorPath, pem)) {
    return std::nullopt;
  }
  Checked<TrustAnchors> anchors = loadTrustAnchors(pem);
  if (!anchors.ok()) {
    std::cerr << "ulmik-codesign: trust anchor: " << anchors.verdict().reason << "\n";
    return std::nullopt;
  }
  return std::move(*anchors);
}

int verify(const std::string& anchorPath, const std::string& requirementText, const std::string& file) {
  const std::optional<TrustAnchors> anchors = anchorsFrom(anchorPath);
  if (!anchors) {
    return 2;
  }
  // Without a requirement, "valid" still means a chain to the anchor.
  const CompiledRequirement compiled =
      compileRequirement(requirementText.empty() ? "anchor apple generic" : requirementText);
  if (!compiled.verdict.ok()) {
    std::cout << "status " << compiled.verdict.status << ": " << describeStatus(compiled.verdict.status) << ": "
              << compiled.verdict.reason << "\n";
    return 2;
  }
  const ulmik::process::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  const Verdict verdict =
      fd ? checkValidity(fd.get(), compiled.requirement, *anchors) : Verdict{errSecCSNoSuchCode, "cannot open " + file};
  std::cout << file << ": status " << verdict.status << ": " << describeStatus(verdict.status);
  if (!verdict.reason.empty()) {
    std::cout << ": " << verdict.reason;
  }
  std::cout << "\n";
  return verdict.ok() ? 0 : 1;
}

int show(const std::string& file) {
  const ulmik::process::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    std::cerr << "ulmik-codesign: cannot open " << file << "\n";
    return 2;
  }
  const Checked<StoredSignature> stored = readSignature(fd.get());
  const Checked<DecodedSignature> decoded =
      stored.ok() ? decodeSignature(stored->blob) : Checked<DecodedSignature>(stored.verdict());
  if (!decoded.ok()) {
    const Verdict& verdict = decoded.verdict();
    std::cout << file << ": status " << verdict.status << ": " << describeStatus(verdict.status) << ": "
              << verdict.reason << "\n";
    return 1;
  }
  const std::vector<std::string> units = organizationalUnits(decoded->signer.get());
  std::cout << "identifier:     " << decoded->directory.identifier << "\n"
            << "team:           " << (units.size() == 1 ? units.front() : "(" + std::to_string(units.size()) + " OUs)")
            << "\n"
            << "leaf subject:   " << subjectText(decoded->signer.get()) << "\n";
  for (int i = 0; i < sk_X509_num(decoded->certificates.get()); ++i) {
    std::cout << "chain[" << i << "]:       " << subjectText(sk_X509_value(decoded->certificates.get(), i)) << "\n";
  }
  std::cout << "content length: " << decoded->directory.contentLength << "\n"
            << "content sha256: " << hexText(decoded->directory.contentHash.data(), 32) << "\n";
  return 0;
}

int runTool(int argc, char** argv) {
  CLI::App app{"ulmik-codesign: sign and check client executables of the ulmik helper"};
  app.require_subcommand(1);

  std::string certificate;
  std::string key;
  std::string chain;
  std::string identifier;
  std::string file;
  CLI::App* signCommand = app.add_subcommand("sign", "Sign FILE in place (replaces an existing signature)");
  signCommand->add_option("--cert", certificate, "Leaf certificate (PEM)")->required();
  signCommand->add_option("--key", key, "Private key of the leaf (PEM)")->required();
  signCommand->add_option("--chain", chain, "Intermediate certificates (PEM)");
  signCommand->add_option("--identifier", identifier, "Code identifier")->required();
  signCommand->add_option("FILE", file)->required();

  std::string anchor;
  std::string requirement;
  CLI::App* verifyCommand = app.add_subcommand("verify", "Check FILE's signature (exit 0 only when valid)");
  verifyCommand->add_option("--anchor", anchor, "Trust anchor (PEM); the built-in one by default");
  verifyCommand->add_option("--requirement", requirement, "Requirement text; by default the chain alone");
  verifyCommand->add_option("FILE", file)->required();

  CLI::App* showCommand = app.add_subcommand("show", "Show what FILE's signature holds");
  showCommand->add_option("FILE", file)->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (signCommand->parsed()) {
    return sign(certificate, key, chain, identifier, file);
  }
  if (verifyCommand->parsed()) {
    return verify(anchor, requirement, file);
  }
  return show(file);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return runTool(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "ulmik-codesign: " << e.what() << "\n";
    return 2;
  }
}
