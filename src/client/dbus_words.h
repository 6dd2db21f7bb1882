// The words of a request as D-Bus carries them: strings of UTF-8 without
// NUL, and no Unicode noncharacters (U+FDD0..U+FDEF, U+nFFFE, U+nFFFF),
// which the helper's sd-bus refuses. The library checks a request before
// it starts the client or sends a byte, and says which word cannot go.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/ipc/client_call.h"

namespace ulmik::client {

// Why `text` is no D-Bus string, naming it as `what` ("the path",
// "argument 2"); none when it is one.
std::optional<std::string> whyNotDbusString(std::string_view text, std::string_view what);

// The first word of `call` (its path, then its arguments) that D-Bus
// cannot carry, and why; none when all can be sent.
std::optional<std::string> whyNotCarried(const ipc::RunCall& call);

}  // namespace ulmik::client
