#include "runner/run_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace ulmik::runner {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

struct Reply {
  std::int64_t status;
  std::string output;
  std::string error;
};

// Runs the request and checks that the handler is called exactly once.
Reply run(const std::string& path, const Words& arguments, std::optional<std::string_view> input = std::nullopt,
          const ExecutionLimits& limits = defaultExecutionLimits) {
  int calls = 0;
  Reply reply{};
  runCommand(
      path, arguments, input,
      [&](RunReply&& r) {
        ++calls;
        reply = {r.status, std::string(r.standardOutput.view()), std::string(r.standardError.view())};
      },
      limits);
  EXPECT_EQ(calls, 1);
  return reply;
}

void expectFailure(const Reply& reply, std::string_view marker) {
  EXPECT_EQ(reply.status, -1);
  EXPECT_EQ(reply.output, "");
  EXPECT_EQ(reply.error, marker);
}

TEST(RunCommand, RefusedRequestsNeverReachTheFileSystem) {
  // /bin/true exists and is executable, but it is not an allowed tool.
  expectFailure(run("/bin/true", {}), "policy_denied");
  expectFailure(run("/bin/sh", {"-c", "true"}), "policy_denied");
  expectFailure(run("/usr/bin/cpuctl", {"offline", "1024"}), "policy_denied");
  EXPECT_EQ(policyDeniedMarker.size(), 13U);
}

TEST(RunCommand, AllowedToolThatIsNotInstalledIsNotFound) {
  if (::access("/usr/bin/cpuctl", F_OK) == 0) {
    GTEST_SKIP() << "this machine has a real cpuctl";
  }
  expectFailure(run("/usr/bin/cpuctl", {"list"}), "executable_not_found");
  expectFailure(run("/private/usr/bin/cpuctl", {"list"}), "executable_not_found");
}

TEST(RunCommand, AllowedShellChainRunsAndReportsItsStatus) {
  // The shell runs; the chained tool is missing on this machine, so the
  // shell itself reports it with status 127.
  if (::access("/usr/bin/cpuctl", F_OK) == 0) {
    GTEST_SKIP() << "this machine has a real cpuctl";
  }
  const Reply reply = run("/bin/sh", {"-c", "/usr/bin/cpuctl list && /usr/bin/cpuctl offline 1"});
  EXPECT_EQ(reply.status, 127);
  EXPECT_EQ(reply.output, "");
  EXPECT_NE(reply.error.find("/usr/bin/cpuctl"), std::string::npos) << reply.error;
}

TEST(RunCommand, EveryOutcomeMapsToItsReply) {
  const auto reply = [](ExecutionOutcome&& outcome) {
    RunReply r = replyFor(std::move(outcome));
    return Reply{r.status, std::string(r.standardOutput.view()), std::string(r.standardError.view())};
  };
  expectFailure(reply(NotExecutable{}), "executable_not_found");
  expectFailure(reply(TimedOut{}), "helper_timeout");
  expectFailure(reply(OutputTooLarge{}), "output_too_large");
  expectFailure(reply(LaunchFailed{"cannot launch /x: Exec format error"}), "cannot launch /x: Exec format error");
  Finished done{-2, {}, {}};
  done.output.append("out");
  done.error.append("err");
  const Reply finished = reply(std::move(done));
  EXPECT_EQ(finished.status, -2);  // a 32-bit status widened with its sign
  EXPECT_EQ(finished.output, "out");
  EXPECT_EQ(finished.error, "err");
}

}  // namespace
}  // namespace ulmik::runner
