/*
 * Reads the signature stored in a file, decodes it and prints its identifier, team, certificate
 * subjects and content hash. No trust anchor or requirement is consulted, so a successful status
 * says that the signature decodes, not that the helper would accept it.
 */
#include "ulmik-codesign/show_command.h"

#include <iostream>
#include <vector>

#include "platform/codesign/verifier.h"
#include "platform/process/unique_fd.h"
#include "ulmik-codesign/exit_status.h"
#include "ulmik-codesign/input_file.h"
#include "ulmik-codesign/verdict_text.h"

namespace ulmik::codesign_tool {

int showCommand(const std::string& file) {
  const process::UniqueFd fd = openInputFile(file);
  if (!fd) {
    return usage;
  }
  const codesign::Checked<codesign::StoredSignature> stored = codesign::readSignature(fd.get());
  // A failed read passes its verdict on in the decoded type, so both steps share the error path
  // below.
  const codesign::Checked<codesign::DecodedSignature> decoded =
      stored.ok() ? codesign::decodeSignature(stored->blob)
                  : codesign::Checked<codesign::DecodedSignature>(stored.verdict());
  if (!decoded.ok()) {
    std::cout << file << ": " << verdictText(decoded.verdict()) << "\n";
    return exitStatusOf(decoded.verdict());
  }
  const std::vector<std::string> units = codesign::organizationalUnits(decoded->signer.get());
  std::cout << "identifier:     " << decoded->directory.identifier << "\n"
            << "team:           ";
  // A team is shown only when the leaf has exactly one OU; otherwise the count appears, for
  // example "(0 OUs)".
  if (units.size() == 1) {
    std::cout << units.front();
  } else {
    std::cout << "(" << units.size() << " OUs)";
  }
  std::cout << "\n"
            << "leaf subject:   " << codesign::subjectText(decoded->signer.get()) << "\n";
  // sk_X509_num returns -1 for a null stack, so the loop then prints nothing.
  for (int i = 0; i < sk_X509_num(decoded->certificates.get()); ++i) {
    std::cout << "chain[" << i << "]:       " << codesign::subjectText(sk_X509_value(decoded->certificates.get(), i))
              << "\n";
  }
  std::cout << "content length: " << decoded->directory.contentLength << "\n"
            << "content sha256: " << codesign::hexText(decoded->directory.contentHash.data(), 32) << "\n";
  return yes;
}

}  // namespace ulmik::codesign_tool
