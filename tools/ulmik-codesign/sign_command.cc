/*
 * Loads the PEM files named on the command line into a signing identity, has the signer sign the
 * target file, and translates its result into a message and an exit status. Nothing is signed
 * unless every named input could be read.
 */
#include "ulmik-codesign/sign_command.h"

#include <iostream>
#include <optional>
#include <utility>

#include "platform/codesign/signer.h"
#include "ulmik-codesign/exit_status.h"
#include "ulmik-codesign/input_file.h"

namespace ulmik::codesign_tool {
namespace {

using codesign::SigningFailure;
using codesign::SigningInput;

// The input file the failure is about, as the user named it; empty for
// the file being signed and for the identifier, which the message names.
std::string culprit(const SignArguments& arguments, SigningInput input) {
  // There is no default case, so a compiler with switch warnings on can point out an input added
  // later.
  switch (input) {
    case SigningInput::certificate:
      return arguments.certificate;
    case SigningInput::key:
      return arguments.key;
    case SigningInput::chain:
      return arguments.chain;
    case SigningInput::identifier:
    case SigningInput::file:
      break;
  }
  return {};
}

int exitStatusOf(SigningFailure failure) {
  switch (failure) {
    case SigningFailure::none:
      return yes;
    // The inputs were readable but the certificate or key was refused, hence "no" and not a usage
    // error.
    case SigningFailure::unfitIdentity:
      return no;
    case SigningFailure::badInput:
      return usage;
    case SigningFailure::systemError:
      break;
  }
  return internal;
}

}  // namespace

int signCommand(const SignArguments& arguments) {
  codesign::SigningIdentity identity;
  // Each pair links a path to the identity field that receives its text.
  for (const auto& [path, text] :
       {std::pair{&arguments.certificate, &identity.certificatePem}, std::pair{&arguments.key, &identity.privateKeyPem},
        std::pair{&arguments.chain, &identity.chainPem}}) {
    if (path->empty()) {
      continue;  // no chain
    }
    std::optional<std::string> read = readInputFile(*path);
    // readInputFile has already printed the cause.
    if (!read) {
      return usage;
    }
    *text = std::move(*read);
  }
  const codesign::SigningResult result = codesign::signFile(arguments.file, identity, arguments.identifier);
  if (!result.ok()) {
    // Names the file at fault when it is not the target, as in "app: not signed: leaf.pem:
    // reason".
    const std::string about = culprit(arguments, result.input);
    printError(arguments.file + ": not signed: " + (about.empty() ? "" : about + ": ") + result.reason);
    return exitStatusOf(result.failure);
  }
  std::cout << arguments.file << ": signed as " << arguments.identifier << "\n";
  return yes;
}

}  // namespace ulmik::codesign_tool
