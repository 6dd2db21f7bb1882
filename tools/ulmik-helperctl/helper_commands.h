// `ulmik-helperctl ping` and `run`: calls through libulmik-client, which
// starts the setgid ulmik-helper-client for each; this tool holds no
// privilege and links no sd-bus.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace ulmik::tools {

inline constexpr const char* pingUsage =
    "usage: ulmik-helperctl ping [--client CLIENT]\n"
    "Asks the helper whether it answers.\n"
    "  --client CLIENT  the setgid client to run (by default the one beside this program,\n"
    "                 else the installed one)\n";

inline constexpr const char* runUsage =
    "usage: ulmik-helperctl run [--no-ask-password] [--input FILE|-] [--client CLIENT] [--] PATH [ARG...]\n"
    "Runs PATH with the arguments ARG... through the helper and exits with the tool's status.\n"
    "Every word after PATH belongs to the tool, also one that begins with -; a PATH that begins\n"
    "with - goes after --.\n"
    "  --input FILE   the tool's standard input (a passphrase goes here, never among the arguments)\n"
    "  --input -      read it from the standard input; from a terminal it is not echoed\n"
    "  --no-ask-password  never ask for a password: without it, on a terminal, polkit may ask\n"
    "                 (through pkttyagent) when the helper's authorization needs one\n"
    "  --client CLIENT  the setgid client to run (by default the one beside this program,\n"
    "                 else the installed one)\n";

// Exit statuses: see exit_status.h. `words` are those after the command.
int pingMain(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);
int runMain(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

}  // namespace ulmik::tools
