// Anonymous pipes whose ends are never inherited by accident.
#pragma once

#include "platform/process/unique_fd.h"

namespace ulmik::process {

struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

// Both ends close-on-exec, so that a child started concurrently by another
// request never holds them. Throws std::system_error on failure.
Pipe makePipe();

// Sets or clears O_NONBLOCK. Throws std::system_error on failure.
void setNonBlocking(int fd, bool nonBlocking);

}  // namespace ulmik::process
