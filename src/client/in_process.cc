// The in-process way in, for a program that is itself a signed setgid
// client: the connect alone (the caller holds its group around it), then
// one call over the connection. Nothing here changes the process's ids.
#include <ulmik/client.h>

#include <span>
#include <string>

#include "client/api_support.h"
#include "contract/helper_contract.h"
#include "platform/ipc/client_call.h"
#include "platform/process/unique_fd.h"

namespace {

using ulmik::client::guarded;
using ulmik::client::report;
using ulmik::process::UniqueFd;

ulmik_client_error_code failed(const ulmik::ipc::CallOutcome& outcome, ulmik_client_error* error) {
  return report(error, ulmik::client::codeOf(outcome.failure), outcome.problem);
}

}  // namespace

extern "C" {

ulmik_client_error_code ulmik_client_connect(const char* socket_path, int* connection, ulmik_client_error* error) {
  if (connection == nullptr) {
    return report(error, ULMIK_CLIENT_INVALID_ARGUMENT, "no place for the connection");
  }
  *connection = -1;
  const char* path = socket_path != nullptr ? socket_path : ulmik::contract::socketPath;
  // The caller may hold its group around this call: socket() and connect()
  // (with the send timeout that bounds it set and cleared), then on failure
  // only bytes copied into the caller's own buffer (no allocation, no
  // locale, no other system call).
  ulmik::ipc::ConnectOutcome connected = ulmik::ipc::connectToHelper(path);
  if (!connected.socket) {
    const ulmik::ipc::CallFailure kind = ulmik::ipc::describeConnectFailure(
        connected.error, path, error != nullptr ? std::span<char>(error->message) : std::span<char>());
    const ulmik_client_error_code code = ulmik::client::codeOf(kind);
    if (error != nullptr) {
      error->code = code;
    }
    return code;
  }
  *connection = connected.socket.release();
  return report(error, ULMIK_CLIENT_OK, "");
}

ulmik_client_error_code ulmik_client_ping_on(int connection, ulmik_client_error* error) {
  UniqueFd owned(connection);
  return guarded(error, [&] {
    const ulmik::ipc::CallOutcome outcome = ulmik::ipc::callHelper(std::move(owned), ulmik::ipc::PingCall{});
    return outcome.failure != ulmik::ipc::CallFailure::none ? failed(outcome, error)
                                                            : report(error, ULMIK_CLIENT_OK, "");
  });
}

ulmik_client_error_code ulmik_client_run_on(int connection, const char* path, const char* const* arguments,
                                            size_t argument_count, const void* input, size_t input_size,
                                            ulmik_client_reply* reply, ulmik_client_error* error) {
  UniqueFd owned(connection);
  return guarded(error, [&] {
    ulmik::ipc::RunCall call;
    if (const ulmik_client_error_code refused = ulmik::client::buildRunCall(
            path, arguments, argument_count, input, input_size, input != nullptr, reply, error, call);
        refused != ULMIK_CLIENT_OK) {
      return refused;
    }
    const ulmik::ipc::CallOutcome outcome = ulmik::ipc::callHelper(std::move(owned), call);
    if (outcome.failure != ulmik::ipc::CallFailure::none) {
      return failed(outcome, error);
    }
    return ulmik::client::fillReply(outcome.result, reply, error);
  });
}

}  // extern "C"
