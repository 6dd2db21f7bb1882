// What the C functions of libulmik-client share: filling the error and the
// reply structures, the markers of the wire contract as ulmik_marker, and
// the guard that keeps exceptions out of C callers.
#pragma once

#include <ulmik/client.h>

#include <cstddef>
#include <exception>
#include <new>
#include <string_view>

#include "platform/ipc/client_call.h"

namespace ulmik::client {

// Sets `error` (when there is one) and returns its code.
ulmik_client_error_code report(ulmik_client_error* error, ulmik_client_error_code code,
                               std::string_view message) noexcept;

ulmik_client_error_code codeOf(ipc::CallFailure failure) noexcept;

// The marker a reply carries: none for a tool's own status.
ulmik_marker markerOf(std::int64_t status, std::string_view standardError);

// Moves `result` into `reply` (malloc'ed bytes); OUT_OF_MEMORY leaves it empty.
ulmik_client_error_code fillReply(const ipc::RunResult& result, ulmik_client_reply* reply, ulmik_client_error* error);

// Checks a C caller's run request and builds its call, refusing before a
// byte is sent what could not be sent or carried (sd-bus itself would say
// only "Invalid argument"). `withInput` makes a call with standard input;
// clears `reply` once it is known to be there.
ulmik_client_error_code buildRunCall(const char* path, const char* const* arguments, std::size_t argumentCount,
                                     const void* input, std::size_t inputSize, bool withInput,
                                     ulmik_client_reply* reply, ulmik_client_error* error, ipc::RunCall& call);

// Runs `body`, turning an exception into an error code: nothing may unwind
// into a C caller.
template <typename Body>
ulmik_client_error_code guarded(ulmik_client_error* error, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return report(error, ULMIK_CLIENT_OUT_OF_MEMORY, "out of memory");
  } catch (const std::exception& e) {
    return report(error, ULMIK_CLIENT_CALL_FAILED, e.what());
  } catch (...) {
    return report(error, ULMIK_CLIENT_CALL_FAILED, "unknown failure");
  }
}

}  // namespace ulmik::client
