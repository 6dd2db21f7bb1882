// What a client and the helper agree on: where the helper listens, the
// object and interface it exports, its methods, and the failure replies.
// The one home of these values: the daemon, the runner, the setgid client,
// the tests and the benchmarks include this header. No sd-bus here, so that
// every one of them can.
//
// The shell suites read the same values from `ulmik-contract-values`, a
// program built from this header that prints them as shell assignments
// (eval "$(ulmik-contract-values)"). A program rather than a file CMake
// writes: the compiler reads this header, so the shell cannot see other
// values than the C++ code does, and nothing has to parse C++.
//
// Paths and names are NUL-terminated arrays (the bus library and sockaddr
// take C strings); the markers are string views (they are reply bytes).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "build/build_settings.h"

namespace ulmik::contract {

inline constexpr char objectPath[] = "/com/ulmik/PrivilegedHelper";
inline constexpr char interfaceName[] = "com.ulmik.PrivilegedHelper";

inline constexpr char pingMethod[] = "Ping";
inline constexpr char runExecutableMethod[] = "RunExecutable";
inline constexpr char runExecutableWithInputMethod[] = "RunExecutableWithInput";

// /run/<helperIdentifier>.sock: the helper binds it when started by hand,
// the socket unit names it, the client connects to it.
inline constexpr const char* socketPath = build::socketPath;

// The status of every refusal or failure reply; their standard output is
// empty and their standard error one of the markers below (or, for a tool
// that could not be started, the reason).
inline constexpr std::int64_t failureStatus = -1;

inline constexpr std::string_view policyDeniedMarker = "policy_denied";
inline constexpr std::string_view executableNotFoundMarker = "executable_not_found";
inline constexpr std::string_view helperTimeoutMarker = "helper_timeout";
inline constexpr std::string_view outputTooLargeMarker = "output_too_large";
// The system's authority (polkit) did not say yes for the request's kind
// of action: it said no, the challenge was dismissed or could not be put,
// or it could not be asked. Nothing was run.
inline constexpr std::string_view notAuthorizedMarker = "not_authorized";

inline constexpr auto failureMarkers = std::to_array<std::string_view>(
    {policyDeniedMarker, executableNotFoundMarker, helperTimeoutMarker, outputTooLargeMarker, notAuthorizedMarker});

}  // namespace ulmik::contract
