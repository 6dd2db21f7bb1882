// The single gate in front of every run request: the top of the grammar
// stack (field rules, then the tools' command tables, then this).
//
// Error style of this layer: pure decisions; a refusal is an empty answer
// or false, never an exception.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fields/arguments.h"
#include "policy/refusal_text.h"
#include "policy/requested_action.h"
#include "verbs/tool_table.h"

namespace ulmik::policy {

using fields::Arguments;
using verbs::cpuctlPath;
using verbs::diskutilPath;
inline constexpr std::string_view shellPath = "/bin/sh";
// A tool path may be given under this prefix, as the tool's own path is
// also reachable there on the systems the clients come from.
inline constexpr std::string_view privatePrefix = "/private";

// The helper's working directory, whoever started it: a request's relative
// path means this directory's, and so it does for everything that judges a
// request on the helper's behalf (ulmik-helperctl check).
inline constexpr std::string_view helperWorkingDirectory = "/";

// The executable a request may run, judged against `currentDirectory` for a
// relative path: one of the two tools when the standardised path names it
// (a leading "/private" dropped) and its arguments follow that tool's
// grammar, or the shell running a chain of cpuctl commands; nothing when
// the request is refused. The answer is the path the verdict was about, so
// that the caller runs exactly that file and never reads the request's path
// a second time; it views one of the tool constants or `shellPath`.
std::optional<std::string_view> allowedExecutable(std::string_view executablePath, Arguments arguments,
                                                  std::string_view currentDirectory);

// The same against the process's current directory, read once (only for a
// relative path); nothing when that directory cannot be read.
std::optional<std::string_view> allowedExecutable(std::string_view executablePath, Arguments arguments);

// The same verdict with what the allowed request asks to do, from the same
// walk: the executable as allowedExecutable answers it, and its action.
struct AllowedRequest {
  std::string_view executable;
  RequestedAction action;
};

std::optional<AllowedRequest> allowedRequest(std::string_view executablePath, Arguments arguments,
                                             std::string_view currentDirectory);
std::optional<AllowedRequest> allowedRequest(std::string_view executablePath, Arguments arguments);

// Whether the request may run, with an explicit current directory for
// relative paths. A pure decision that gives no reason (explainCommand
// below gives it).
bool isCommandAllowed(std::string_view executablePath, Arguments arguments, std::string_view currentDirectory);

// The same decision against the process's current directory.
bool isCommandAllowed(std::string_view executablePath, Arguments arguments);

// The decision with its reason, from the same walk: `executable` is what
// allowedExecutable answers; `reason` says, for a refusal, where (the path,
// "argument N", "missing argument N", or a command of a shell chain) and
// what was expected there, and for an allowed request the tool and the
// verb words (or the chain) that accepted it.
struct ExplainedVerdict {
  std::optional<std::string_view> executable;
  std::string reason;
  // For an allowed request: what it asks to do.
  RequestedAction action;
};

// With Quoting::none the reason quotes nothing the client sent (see
// refusal_text.h): the audit trail's form.
ExplainedVerdict explainCommand(std::string_view executablePath, Arguments arguments, std::string_view currentDirectory,
                                Quoting quoting = Quoting::values);
ExplainedVerdict explainCommand(std::string_view executablePath, Arguments arguments);
// As the helper judges it, from any caller's directory: relative paths are
// read from the helper's working directory, and a relative path's reason
// says so.
ExplainedVerdict explainCommandAsTheHelper(std::string_view executablePath, Arguments arguments);

// The path a request's executable is judged as: the tool's own path when
// the standard form names a tool (a leading "/private" dropped), else that
// standard form ("" for an empty path). For an allowed request it is the
// path run (before symbolic links are resolved).
std::string judgedPath(std::string_view executablePath, std::string_view currentDirectory);

}  // namespace ulmik::policy
