// A build whose client requirement does not compile: line 1 once, then
// every connection is refused with lines 2 and 5, before anything of the
// peer is looked at (even a process identifier of 0 gets line 2). Each
// delegate compiles the text it was given, whatever another compiled.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/log/system_log.h"
#include "service/listener_delegate.h"

namespace ulmik::service {
namespace {

ipc::Connection connectionFrom(pid_t pid) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  ::close(fds[1]);
  ipc::Peer peer;
  peer.processIdentifier = pid;
  return ipc::Connection(process::UniqueFd(fds[0]), std::move(peer));
}

TEST(BadRequirement, LogsOnceThenRefusesEveryConnection) {
  std::vector<std::string> lines;
  log::setLogSinkForTesting([&](const std::string& line) { lines.push_back(line); });
  const codesign::TrustAnchors anchors;
  UlmikPrivilegedHelperListenerDelegate delegate("identifier \"com.example.client\" or", anchors,
                                                 {::getegid(), codesign::ownUserNamespace()});
  for (int round = 0; round < 2; ++round) {
    lines.clear();
    const pid_t peer = round == 0 ? ::getpid() : 0;
    const std::string pid = std::to_string(peer);
    ipc::Connection connection = connectionFrom(peer);
    EXPECT_FALSE(delegate.shouldAcceptNewConnection(connection));
    std::vector<std::string> expected;
    if (round == 0) {
      expected.emplace_back("PrivilegedHelper: failed to create SecRequirement: -67051");
    }
    expected.emplace_back("PrivilegedHelper: SecRequirement not available \u2014 rejecting all connections");
    expected.push_back("PrivilegedHelper: rejected connection from unauthorized client (pid=" + pid + ")");
    EXPECT_EQ(lines, expected) << "round " << round;
  }
  log::setLogSinkForTesting({});
}

TEST(BadRequirement, EachDelegateHasTheRequirementOfItsOwnText) {
  const std::string refused = "PrivilegedHelper: rejected connection from unauthorized client (pid=0)";
  const std::vector<std::string> compiles = {refused};
  const std::vector<std::string> doesNotCompile = {
      "PrivilegedHelper: failed to create SecRequirement: -67051",
      "PrivilegedHelper: SecRequirement not available \u2014 rejecting all connections", refused};
  struct Case {
    const char* text;
    std::vector<std::string> lines;  // for a peer whose identifier is 0
  };
  // In this order in one process: a requirement kept from an earlier
  // delegate would show in the next one's lines.
  const Case cases[] = {
      {"identifier \"com.example.client\"", compiles},
      {"identifier \"com.example.client\" or", doesNotCompile},
      {"identifier \"com.example.other\"", compiles},
  };
  std::vector<std::string> lines;
  log::setLogSinkForTesting([&](const std::string& line) { lines.push_back(line); });
  const codesign::TrustAnchors anchors;
  for (const Case& c : cases) {
    lines.clear();
    UlmikPrivilegedHelperListenerDelegate delegate(c.text, anchors, {::getegid(), codesign::ownUserNamespace()});
    ipc::Connection connection = connectionFrom(0);
    EXPECT_FALSE(delegate.shouldAcceptNewConnection(connection)) << c.text;
    EXPECT_EQ(lines, c.lines) << c.text;
  }
  log::setLogSinkForTesting({});
}

}  // namespace
}  // namespace ulmik::service
