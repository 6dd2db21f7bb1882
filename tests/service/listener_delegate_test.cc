#include "service/listener_delegate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "dev-identity/certificate_factory.h"
#include "platform/codesign/signer.h"
#include "platform/log/system_log.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace ulmik::service {
namespace {

using process::UniqueFd;

constexpr const char* teamIdentifier = "TEAMID0001";
const std::string requirementText =
    std::string("identifier \"com.example.client\" and anchor apple generic and certificate leaf[subject.OU] = \"") +
    teamIdentifier + "\"";

// Collects the log lines of the delegate.
class LogCapture {
 public:
  LogCapture() {
    log::setLogSinkForTesting([this](const std::string& line) {
      const std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { log::setLogSinkForTesting({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A peer process running `program`, and a connection whose peer it is.
struct PeerProcess {
  pid_t pid = -1;
  UniqueFd pidfd;
  explicit PeerProcess(const std::string& program) {
    const char* argv[] = {program.c_str(), "30", nullptr};
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {  // NOLINT
      pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
    }
  }
  ~PeerProcess() { end(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  void end() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ipc::Connection connection(pid_t claimedPid) const {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    ::close(fds[1]);
    ipc::Peer peer;
    peer.processIdentifier = claimedPid;
    peer.pidfd.reset(::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 0));
    return ipc::Connection(UniqueFd(fds[0]), std::move(peer));
  }
};

class Admission : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    authority_ = std::make_unique<devpki::Identity>(devpki::makeAuthority("Admission Root"));
    std::string error;
    anchors_ = std::make_unique<codesign::TrustAnchors>();
    ASSERT_TRUE(codesign::loadTrustAnchors(authority_->certificatePem(), *anchors_, error));
    directory_ = std::filesystem::temp_directory_path() / ("ulmik-admission-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory_);
    signedSleep_ = sign("signed-sleep", teamIdentifier, "com.example.client");
    otherTeamSleep_ = sign("other-team-sleep", "OTHERTEAM1", "com.example.client");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(directory_); }

  static std::string sign(const std::string& name, const std::string& unit, const std::string& identifier) {
    const std::string path = directory_ + "/" + name;
    std::filesystem::copy_file("/bin/sleep", path);
    devpki::LeafOptions options;
    options.organizationalUnits = {unit};
    const devpki::Identity leaf = devpki::makeLeaf(options, authority_.get());
    EXPECT_TRUE(codesign::signFile(path, {leaf.certificatePem(), leaf.privateKeyPem(), ""}, identifier).ok());
    return path;
  }

  static std::unique_ptr<devpki::Identity> authority_;
  static std::unique_ptr<codesign::TrustAnchors> anchors_;
  static std::string directory_;
  static std::string signedSleep_;
  static std::string otherTeamSleep_;
};

std::unique_ptr<devpki::Identity> Admission::authority_;
std::unique_ptr<codesign::TrustAnchors> Admission::anchors_;
std::string Admission::directory_;
std::string Admission::signedSleep_;
std::string Admission::otherTeamSleep_;

TEST_F(Admission, EachPeerGetsItsVerdictAndExactlyItsLogLines) {
  UlmikPrivilegedHelperListenerDelegate delegate(requirementText, *anchors_);
  const auto p = [](pid_t pid) { return std::to_string(pid); };

  PeerProcess team(signedSleep_);
  PeerProcess otherTeam(otherTeamSleep_);
  PeerProcess unsigned_("/bin/sleep");
  PeerProcess exited(signedSleep_);
  const pid_t exitedPid = exited.pid;
  ipc::Connection exitedConnection = exited.connection(exitedPid);
  exited.end();

  struct Case {
    const char* name;
    ipc::Connection connection;
    bool accepted;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases;
  cases.push_back({"signed by the team", team.connection(team.pid), true, {}});
  cases.push_back({"another team",
                   otherTeam.connection(otherTeam.pid),
                   false,
                   {"PrivilegedHelper: code signing requirement not met for pid " + p(otherTeam.pid) + ": -67050",
                    "PrivilegedHelper: rejected connection from unauthorized client (pid=" + p(otherTeam.pid) + ")"}});
  cases.push_back({"unsigned",
                   unsigned_.connection(unsigned_.pid),
                   false,
                   {"PrivilegedHelper: code signing requirement not met for pid " + p(unsigned_.pid) + ": -67062",
                    "PrivilegedHelper: rejected connection from unauthorized client (pid=" + p(unsigned_.pid) + ")"}});
  cases.push_back({"exited before the check",
                   std::move(exitedConnection),
                   false,
                   {"PrivilegedHelper: SecCodeCopyGuestWithAttributes failed for pid " + p(exitedPid) + ": -67065",
                    "PrivilegedHelper: rejected connection from unauthorized client (pid=" + p(exitedPid) + ")"}});
  cases.push_back({"process identifier 0",
                   team.connection(0),
                   false,
                   {"PrivilegedHelper: rejected connection from unauthorized client (pid=0)"}});
  cases.push_back({"identifier of another process",
                   team.connection(otherTeam.pid),
                   false,
                   {"PrivilegedHelper: SecCodeCopyGuestWithAttributes failed for pid " + p(otherTeam.pid) + ": -67065",
                    "PrivilegedHelper: rejected connection from unauthorized client (pid=" + p(otherTeam.pid) + ")"}});
  for (Case& c : cases) {
    LogCapture capture;
    EXPECT_EQ(delegate.shouldAcceptNewConnection(c.connection), c.accepted) << c.name;
    EXPECT_EQ(capture.lines(), c.lines) << c.name;
  }
}

}  // namespace
}  // namespace ulmik::service
