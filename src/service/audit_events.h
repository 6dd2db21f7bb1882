// The audit trail's vocabulary: the message ID of each kind of entry and
// the names of its fields. Fixed for good: `journalctl MESSAGE_ID=<id>` and
// whatever reads the journal rely on them (the end-to-end suite's fake
// journal includes this header).
#pragma once

#include <cstddef>
#include <string_view>

namespace ulmik::service::audit {

// One per admission decision: accepted or refused, with the reason.
inline constexpr std::string_view admissionMessageId = "8506f432ed3f465f8483606da85102d4";
// One per run request: its path and arguments, the policy's verdict and
// the outcome.
inline constexpr std::string_view requestMessageId = "1ffaa70d192447d2961b92145c58d68a";
// One when the helper listens: where, and whom it admits.
inline constexpr std::string_view startupMessageId = "b1891375d472414d8eac4ab38c2a8d9c";

// The peer, as the kernel recorded it at connect.
inline constexpr char peerUidField[] = "ULMIK_PEER_UID";
inline constexpr char peerPidField[] = "ULMIK_PEER_PID";
// The file admission opened through the pinned process; absent when it
// refused before opening one (the reason says where it stopped).
inline constexpr char peerExecutableField[] = "ULMIK_PEER_EXE";
// An admitted peer's as its requirement fixes them (the check proved the
// signature says the same); a refused peer's as its signature claims, when
// it decodes.
inline constexpr char codeIdentifierField[] = "ULMIK_CODE_IDENTIFIER";
inline constexpr char teamField[] = "ULMIK_TEAM";
// Admission: accepted | refused. Request: allowed | denied.
inline constexpr char verdictField[] = "ULMIK_VERDICT";
inline constexpr char reasonField[] = "ULMIK_REASON";
// The request.
inline constexpr char methodField[] = "ULMIK_METHOD";
inline constexpr char pathField[] = "ULMIK_PATH";
inline constexpr char argumentsField[] = "ULMIK_ARGUMENTS";  // a JSON array of strings
inline constexpr char argumentCountField[] = "ULMIK_ARGUMENT_COUNT";
// "1" when something the client chose was cut (here, or in the bounded
// one-line syslog form where there is no journal).
inline constexpr char truncatedField[] = "ULMIK_TRUNCATED";
inline constexpr char statusField[] = "ULMIK_STATUS";
inline constexpr char durationField[] = "ULMIK_DURATION_USEC";
inline constexpr char stdoutBytesField[] = "ULMIK_STDOUT_BYTES";
inline constexpr char stderrBytesField[] = "ULMIK_STDERR_BYTES";
inline constexpr char actionIdField[] = "ULMIK_ACTION_ID";
inline constexpr char authorizationField[] = "ULMIK_AUTHORIZATION";
// The start.
inline constexpr char socketField[] = "ULMIK_SOCKET";
inline constexpr char activationField[] = "ULMIK_ACTIVATION";  // socket-activated | bound
inline constexpr char requirementField[] = "ULMIK_REQUIREMENT";
inline constexpr char clientGroupField[] = "ULMIK_CLIENT_GROUP";
inline constexpr char clientGidField[] = "ULMIK_CLIENT_GID";
inline constexpr char anchorField[] = "ULMIK_ANCHOR_SUBJECT";

// What a client chose is cut to these many bytes: each argument, the path
// and the executable path, and the arguments' array as a whole.
inline constexpr std::size_t textLimit = 1024;
inline constexpr std::size_t argumentsLimit = 8192;

}  // namespace ulmik::service::audit
