// The client from start to exit: its privilege stages in order, its
// arguments and input read with the user's own rights, the one call, and
// the reply written out.
//
// Errors: a privilege stage that cannot be completed throws StageError (the
// client must stop); everything else (a usage error, unreadable input, no
// reply) is a value that ends as a message and an exit status.
#pragma once

#include "ulmik-helper-client/privilege_stages.h"

namespace ulmik::client {

// Exit statuses: ping 0 when the helper answers, 1 when not; run the
// tool's status, 255 for a failure reply or no reply; 2 for a usage error
// or unreadable input; 1 when the client cannot hold or drop its group.
int runClient(int argc, char** argv, StageObserver observer);

}  // namespace ulmik::client
