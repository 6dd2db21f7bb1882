// The programs ulmik-helperctl starts: the setgid client for ping and run,
// and the policy program for check and rules (and for what run says after
// a refusal). The policy code links ICU and a JSON parser; kept in a
// program of its own, it costs nothing to a run or a ping.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace ulmik::tools {

inline constexpr const char* clientProgramName = "ulmik-helper-client";
inline constexpr const char* policyProgramName = "ulmik-helperctl-policy";

// `name` beside this tool's own executable (a build tree, or an
// installation that keeps them together), else `installed`.
std::string besideSelfOr(const std::string& name, const std::string& installed);

// The client beside this tool, else the installed one.
std::string helperClientPath();

// The policy program beside this tool, else the installed one.
std::string policyProgramPath();

// Replaces this process with the policy program and `words` (argv[1..]);
// returns only when it cannot be started, with the exit status after
// saying why on `err`.
int execPolicyProgram(const std::vector<std::string>& words, std::ostream& err);

// What the policy program writes on its standard output for `words`, when
// it ran and exited 0; nothing otherwise (it is missing, or failed: its
// standard error is passed on).
std::optional<std::string> policyProgramOutput(const std::vector<std::string>& words);

}  // namespace ulmik::tools
