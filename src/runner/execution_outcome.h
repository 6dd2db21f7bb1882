// How one execution of an allowed request ended.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "platform/process/byte_buffer.h"

namespace ulmik::runner {

// The resolved path does not name an executable regular file; nothing ran.
struct NotExecutable {};

// The child could not be started.
struct LaunchFailed {
  std::string description;
};

// The output streams did not both end in time (or the child did not exit
// in time after they ended); the child has been ended and reaped.
struct TimedOut {};

// The child wrote more than one reply can carry; it was drained to its end.
struct OutputTooLarge {};

struct Finished {
  std::int32_t status;  // exit code, or the number of the ending signal
  process::ByteBuffer output;
  process::ByteBuffer error;
};

using ExecutionOutcome = std::variant<NotExecutable, LaunchFailed, TimedOut, OutputTooLarge, Finished>;

}  // namespace ulmik::runner
