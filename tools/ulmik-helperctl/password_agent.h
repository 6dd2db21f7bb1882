// The password prompt of `ulmik-helperctl run` on a terminal, as systemctl
// gives one: pkttyagent registered with polkit for the client this tool
// starts, so that the helper's authorization check can ask the person at
// the terminal for a password. The client connects only once the agent is
// registered (the library's start gate, --wait-stdin).
#pragma once

#include <sys/types.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace ulmik::tools {

inline constexpr const char* passwordAgentPath = "/usr/bin/pkttyagent";

// Whether run asks for a password: only with a terminal on standard input,
// without --no-ask-password, and with pkttyagent installed (without it the
// request goes ahead and polkit decides without a prompt).
bool shouldAskPassword(bool noAskPassword, const std::string& agentPath = passwordAgentPath);

// A running pkttyagent; stopped (SIGTERM, then reaped) when this goes.
class PasswordAgent {
 public:
  // Starts `agentPath --process PID --notify-fd 3` and returns
  // once the agent has closed the notify descriptor (registered, or ended:
  // then it said why on the terminal, and the request goes ahead without a
  // prompt). None when it could not be started; `err` says why.
  static std::optional<PasswordAgent> start(pid_t client, std::ostream& err,
                                            const std::string& agentPath = passwordAgentPath);

  PasswordAgent(PasswordAgent&& other) noexcept;
  PasswordAgent& operator=(PasswordAgent&& other) noexcept;
  PasswordAgent(const PasswordAgent&) = delete;
  PasswordAgent& operator=(const PasswordAgent&) = delete;
  ~PasswordAgent();

 private:
  explicit PasswordAgent(pid_t pid) : pid_(pid) {}
  void stop() noexcept;
  pid_t pid_ = -1;
};

// The words of run with --no-ask-password taken out of its options (those
// before PATH); `noAskPassword` says whether it was there.
struct RunWords {
  std::vector<std::string> words;
  bool noAskPassword = false;
};
RunWords takeAskPasswordOption(const std::vector<std::string>& words);

}  // namespace ulmik::tools
