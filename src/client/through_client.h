// A call made by the installed setgid client on the caller's behalf: the
// client is started with --framed-reply and its frame decoded; a client
// that could not start or stopped early is reported with its own words.
#pragma once

#include <ulmik/client.h>

#include <chrono>
#include <string>

#include "platform/ipc/client_call.h"

namespace ulmik::client {

// Above the client's own call timeout, so that its answer comes first.
inline constexpr std::chrono::milliseconds throughClientTimeout{ipc::callTimeoutMicroseconds / 1000 + 10000};

struct Answer {
  ulmik_client_error_code code = ULMIK_CLIENT_OK;
  std::string message;    // with an error
  ipc::RunResult result;  // a run's reply
};

Answer callThroughClient(const std::string& client, const ipc::HelperCall& call,
                         std::chrono::milliseconds timeout = throughClientTimeout);

}  // namespace ulmik::client
