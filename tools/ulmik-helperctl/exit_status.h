// ulmik-helperctl's exit statuses: one table, shown by --help and
// docs/helperctl.md, that the commands return from.
#pragma once

#include <ulmik/client.h>

#include <cstdint>

namespace ulmik::tools {

inline constexpr int exitOk = 0;
inline constexpr int exitUsage = 2;
inline constexpr int exitHelperNotRunning = 69;  // EX_UNAVAILABLE
inline constexpr int exitNotAdmitted = 77;       // EX_NOPERM
inline constexpr int exitFailure = 255;

inline constexpr const char* exitStatusTable =
    "Exit status:\n"
    "  0        ping: the helper answers; run: the tool exited 0\n"
    "  1-255    run: the tool's own exit status, as it is (a tool ended by signal N gives N:\n"
    "           the reply carries the signal's number and cannot tell it from an exit status)\n"
    "  2        usage error, or an --input that cannot be read\n"
    "  69       the helper is not running (no socket, or nothing answers on it), or it ended\n"
    "           without answering (a helper that refuses to start: journalctl -u ulmik-helper.service)\n"
    "  77       not admitted: the helper closed the connection (its journal says why),\n"
    "           or no permission to connect\n"
    "  255      a failure reply (its marker and explanation on stderr), no reply in time,\n"
    "           or the helper client could not run; not_authorized: the system's polkit\n"
    "           policy did not authorize the request's kind of action (the message names it)\n"
    "  check:   0 allowed, 1 refused, 2 usage error\n"
    "Statuses that ulmik-helperctl gives itself come with a line \"ulmik-helperctl: ...\" on stderr.\n";

// The status for a call that got no reply.
int exitStatusFor(ulmik_client_error_code code);

// The status for a tool's status in a reply: its low 8 bits, as a shell
// reports an exit status.
int exitStatusForTool(std::int64_t status);

}  // namespace ulmik::tools
