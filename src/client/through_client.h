// A call made by the installed setgid client on the caller's behalf: the
// client is started with --framed-reply and its frame decoded; a client
// that could not start or stopped early is reported with its own words.
#pragma once

#include <ulmik/client.h>

#include <chrono>
#include <string>

#include "client/client_process.h"
#include "platform/ipc/client_call.h"

namespace ulmik::client {

// Above the client's own bounds, its connect's and then its call's, so
// that its answer comes first.
inline constexpr std::chrono::milliseconds throughClientTimeout{ipc::connectTimeout.count() +
                                                                ipc::callTimeoutMicroseconds / 1000 + 10000};

struct Answer {
  ulmik_client_error_code code = ULMIK_CLIENT_OK;
  std::string message;    // with an error
  ipc::RunResult result;  // a run's reply
};

// With a gate the client is started with --wait-stdin: it connects only
// after the gate has returned (client_process.h).
Answer callThroughClient(const std::string& client, const ipc::HelperCall& call,
                         std::chrono::milliseconds timeout = throughClientTimeout, const StartGate& gate = {});

// ulmik_client_run() and ulmik_client_run_with_input() with a gate, for
// ulmik-helperctl (not exported: its archive links it).
ulmik_client_error_code runThroughClient(const char* client, const char* path, const char* const* arguments,
                                         std::size_t argumentCount, const void* input, std::size_t inputSize,
                                         bool withInput, ulmik_client_reply* reply, ulmik_client_error* error,
                                         const StartGate& gate);

}  // namespace ulmik::client
