// The exit statuses every ulmik-codesign command shares, so that scripts
// can tell "the answer is no" from "the question could not be asked".
#pragma once

namespace ulmik::codesign_tool {

enum ExitStatus : int {
  yes = 0,       // signed; valid and satisfied; admitted; shown
  no = 1,        // not valid, not admitted, no valid signature; a certificate or key refused for signing
  usage = 2,     // bad arguments, a requirement that does not compile, an input that cannot be read or used
  internal = 3,  // the system or OpenSSL failed (writing the signed file, memory)
};

inline constexpr const char* exitStatusHelp =
    "Exit status: 0 yes (signed, valid, admitted, shown); 1 no (not valid, not admitted, not signed,\n"
    "or a certificate or key refused for signing); 2 usage error or an input that cannot be read\n"
    "(certificate, key, chain, anchor, FILE) or a requirement that does not compile; 3 internal or\n"
    "system error (writing the signed file).\n";

}  // namespace ulmik::codesign_tool
