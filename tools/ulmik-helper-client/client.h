// The client from start to exit: its privilege stages in order, its
// arguments and input read with the user's own rights, the one call, and
// the reply written out.
#pragma once

#include "ulmik-helper-client/privilege_stages.h"

namespace ulmik::client {

// Exit statuses: ping 0 when the helper answers, 1 when not; run the
// tool's status, 255 for a failure reply or no reply; 2 for a usage error
// or unreadable input; 1 when the client cannot hold or drop its group.
int runClient(int argc, char** argv, StageObserver observer);

}  // namespace ulmik::client
