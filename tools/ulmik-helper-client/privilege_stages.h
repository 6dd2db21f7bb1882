// The client is setgid to the client group, the identity the helper admits
// at connect. It holds that group only as long as it must: saved-only while
// it reads the user's arguments and input, effective around socket() and
// connect() alone, and gone for good before it speaks D-Bus. Each stage is
// confirmed, since a setresgid() that silently did less would leave the
// group where the user's input could reach it.
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/ipc/client_call.h"

namespace ulmik::client {

// Called with the name of each stage as it is reached; the production
// client passes none, a test build prints its credentials.
using StageObserver = void (*)(const char* stage) noexcept;

inline void notify(StageObserver observer, const char* stage) noexcept {
  if (observer != nullptr) {
    observer(stage);
  }
}

// A stage that could not be completed: the client must stop.
class StageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Groups {
  gid_t real = 0;
  gid_t client = 0;
};

// Puts /dev/null on any of 0, 1 and 2 that is closed, so that a descriptor
// opened later can never stand in for standard output or error. False when
// that fails (then nothing can be reported).
[[nodiscard]] bool openStandardDescriptors() noexcept;

// The client group is the group of our own executable, which must be a
// regular setgid file whose group is our effective group. Throws a
// StageError saying why the kernel did not give it to us.
Groups checkClientGroup();

// True for the text of /proc/self/gid_map in the initial user namespace:
// exactly one line "0 0 4294967295" (the fields padded with spaces). Any
// other map, and any text the kernel would not write, is false.
[[nodiscard]] bool mapsEveryGidOntoItself(std::string_view gidMap);

// Nothing the caller set up survives into the privileged part: no
// environment, no descriptor above 2.
void clearEnvironment();
void closeInheritedDescriptors();

// Effective group back to the real one, the client group kept saved only.
void keepGroupSavedOnly(const Groups& groups);

// Real, effective and saved group back to the real one, confirmed.
void dropGroupForGood(const Groups& groups);

// connected, or empty with the errno of socket() or connect()
using Connection = ipc::ConnectOutcome;

// Raises the group for the library's socket() + connect() to `socketPath`,
// then drops it for good (real, effective and saved) and confirms that,
// whether or not the connect succeeded. Throws a StageError when a change
// of group fails.
Connection connectHoldingGroup(const Groups& groups, const char* socketPath, StageObserver observer);

}  // namespace ulmik::client
