// ulmik-codesign: signs client executables for the helper, verifies them
// the way the helper does, and shows what a signature holds.
#include <CLI/CLI.hpp>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "ulmik-codesign/exit_status.h"
#include "ulmik-codesign/helper_admission.h"
#include "ulmik-codesign/input_file.h"
#include "ulmik-codesign/show_command.h"
#include "ulmik-codesign/sign_command.h"
#include "ulmik-codesign/verify_command.h"

namespace {

using namespace ulmik::codesign_tool;  // NOLINT(google-build-using-namespace)

// Declares the command line, parses it, then runs the one command that was named. CLI11 keeps
// references to the argument variables and fills them during parse(), so they must stay alive
// until then and hold nothing from the user before it.
int runTool(int argc, char** argv) {
  CLI::App app{"ulmik-codesign: sign and check client executables of the ulmik helper"};
  // Exactly one subcommand must be given; the final return below relies on this.
  app.require_subcommand(1);
  app.footer(exitStatusHelp);

  SignArguments sign;
  CLI::App* signCommandLine = app.add_subcommand(
      "sign", "Sign FILE in place (replaces an existing signature); the leaf needs the codeSigning usage and one OU");
  signCommandLine->add_option("--cert", sign.certificate, "Leaf certificate (PEM)")->required();
  signCommandLine->add_option("--key", sign.key, "Private key of the leaf (PEM)")->required();
  signCommandLine->add_option("--chain", sign.chain, "Intermediate certificates (PEM)");
  signCommandLine->add_option("--identifier", sign.identifier, "Code identifier")->required();
  signCommandLine->add_option("FILE", sign.file)->required();

  VerifyArguments verify;
  bool helper = false;
  CLI::App* verifyCommandLine =
      app.add_subcommand("verify", "Check FILE's signature (exit 0 only when valid and satisfied)");
  CLI::Option* anchor =
      verifyCommandLine->add_option("--anchor", verify.anchor, "Trust anchor (PEM); the built-in one by default");
  CLI::Option* requirement = verifyCommandLine->add_option("--requirement", verify.requirement,
                                                           "Requirement text; by default the chain alone");
  // The helper check uses the built-in anchor and requirement, so naming another one alongside it
  // is a parse error rather than being silently ignored.
  verifyCommandLine
      ->add_flag("--helper", helper,
                 "Would this build's helper admit a client running FILE: owned by root, of the client group, setgid, "
                 "not group- or other-writable, signed as the built-in requirement asks (built-in anchor)")
      ->excludes(anchor)
      ->excludes(requirement);
  verifyCommandLine->add_option("FILE", verify.file)->required();

  std::string showFile;
  CLI::App* showCommandLine = app.add_subcommand("show", "Show what FILE's signature holds");
  showCommandLine->add_option("FILE", showFile)->required();

  // CLI11 would take an unknown first word for a missing subcommand and
  // say "A subcommand is required"; name the word instead.
  if (argc > 1 && argv[1][0] != '-') {
    const std::string word = argv[1];
    // The filter runs over the declared subcommands, before anything is parsed; the const view
    // selects the overload that returns const pointers.
    const std::vector<const CLI::App*> named =
        std::as_const(app).get_subcommands([&](const CLI::App* command) { return command->check_name(word); });
    if (named.empty()) {
      printError("unknown command '" + word + "' (one of: sign, verify, show; --help for more)");
      return usage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int printed = app.exit(e);  // help, or the error with a hint
    // CLI11 has error codes of its own, which would not fit ExitStatus: a missing required option
    // gives 106 there and becomes 2 here, while help gives 0 and stays 0.
    return printed == 0 ? yes : usage;
  }
  if (signCommandLine->parsed()) {
    return signCommand(sign);
  }
  if (verifyCommandLine->parsed()) {
    return helper ? helperAdmissionCommand(verify.file) : verifyCommand(verify);
  }
  // Neither sign nor verify was parsed, so the required subcommand can only be show.
  return showCommand(showFile);
}

}  // namespace

// Last stop for exceptions, such as a group database that cannot be read during verify --helper:
// they end as status 3, so they cannot be mistaken for a "no".
int main(int argc, char** argv) {
  try {
    return runTool(argc, argv);
  } catch (const std::exception& e) {
    printError(e.what());
    return internal;
  }
}
