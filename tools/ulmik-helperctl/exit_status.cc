/*
 * Maps a call's error code, or a tool's status from a reply, to the number the process exits with.
 */
#include "ulmik-helperctl/exit_status.h"

namespace ulmik::tools {

int exitStatusFor(ulmik_client_error_code code) {
  switch (code) {
    case ULMIK_CLIENT_OK:
      return exitOk;
    case ULMIK_CLIENT_HELPER_NOT_RUNNING:
      return exitHelperNotRunning;
    case ULMIK_CLIENT_NOT_ADMITTED:
    case ULMIK_CLIENT_NO_PERMISSION:
      return exitNotAdmitted;
    case ULMIK_CLIENT_INVALID_ARGUMENT:
      return exitUsage;
    case ULMIK_CLIENT_NO_REPLY_IN_TIME:
    case ULMIK_CLIENT_CLIENT_FAILED:
    case ULMIK_CLIENT_CALL_FAILED:
    case ULMIK_CLIENT_OUT_OF_MEMORY:
      // Shares the return below with any value that has no case.
      break;
  }
  return exitFailure;
}

// Masked as unsigned, so the result is 0 to 255: -1 gives 255, 256 gives 0.
int exitStatusForTool(std::int64_t status) { return static_cast<int>(static_cast<std::uint64_t>(status) & 0xFFU); }

}  // namespace ulmik::tools
