/*
 * Checks the path first and then each argument, stopping at the first complaint from the shared
 * D-Bus string test.
 */
#include "client/dbus_words.h"

#include <cstddef>

#include "platform/ipc/dbus_message.h"

namespace ulmik::client {

std::optional<std::string> whyNotDbusString(std::string_view text, std::string_view what) {
  return ipc::dbus::whyNotDbusString(text, what);
}

std::optional<std::string> whyNotCarried(const ipc::RunCall& call) {
  if (auto problem = whyNotDbusString(call.path, "the path")) {
    return problem;
  }
  for (std::size_t i = 0; i < call.arguments.size(); ++i) {
    // Arguments are numbered from 1 in the message, so index 0 is "argument 1".
    if (auto problem = whyNotDbusString(call.arguments[i], "argument " + std::to_string(i + 1))) {
      return problem;
    }
  }
  return std::nullopt;
}

}  // namespace ulmik::client
