/*
 * Runs real processes as peers of the helper's delegate and checks its decision on each one
 * together with every log line and journal entry it leaves. The fixture makes a certificate
 * authority once, then signs copies of a small program and installs them with chosen owner, group
 * and mode. A spawned copy supplies a pid and pidfd, from which connections are built whose
 * claimed pid or group may differ from the truth. One test walks through the admission rules a row
 * at a time; the other drives the refusal budget with a clock it moves itself. Both need root and
 * are skipped without it.
 */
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
#include <vector>

#include "dev-identity/certificate_factory.h"
#include "journal_capture.h"
#include "platform/codesign/signer.h"
#include "platform/log/system_log.h"
#include "service/audit_events.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace ulmik::service {
namespace {

using process::UniqueFd;

constexpr const char* teamIdentifier = "TEAMID0001";
// `client()` signs every signed copy as "com.example.client" under the test authority, so only the
// unit passed to it decides whether a signature meets this text.
const std::string requirementText =
    std::string("identifier \"com.example.client\" and anchor apple generic and certificate leaf[subject.OU] = \"") +
    teamIdentifier + "\"";

// Collects the log lines of the delegate.
class LogCapture {
 public:
  // The sink keeps a pointer to this object. That is why the class cannot be copied and why the
  // destructor takes the sink out before the lines are destroyed.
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

// The client group of these tests: any gid will do, the kernel records it
// by number.
constexpr gid_t clientGroup = 60777;

// A peer process running `program` (optionally under `wrapper`, which execs
// it), and connections whose peer it is.
struct PeerProcess {
  pid_t pid = -1;
  UniqueFd pidfd;
  // Spawns the words of `wrapper`, then the program, then "30", so the peer sleeps for 30 seconds
  // unless ended sooner. The constructor then waits up to 500 * 10 ms = 5 seconds for the process
  // to be running `program`.
  explicit PeerProcess(const std::string& program, const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> words = wrapper;
    words.push_back(program);
    words.emplace_back("30");
    std::vector<char*> argv;
    // Pointers are taken only once `words` is complete, since adding a word could move the strings
    // and leave earlier pointers dangling.
    for (std::string& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // `posix_spawn` does not search PATH, so the first word must be a full path.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) {
      // The child has not been reaped yet, so its pid cannot have been reused and the descriptor
      // is sure to name this process.
      pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
      // Until the wrapper has exec'd the program, the peer is the wrapper.
      for (int i = 0; i < 500 && std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe") != program;
           ++i) {
        ::usleep(10000);
      }
    }
  }
  ~PeerProcess() { end(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  // Killing and then reaping makes the pid vanish, not linger as a zombie. Setting `pid` to -1
  // makes a second call, such as the destructor's, do nothing. The pidfd stays open and goes on
  // naming the dead process.
  void end() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  // The claimed pid and the pidfd are set separately, so a row can pair one process's descriptor
  // with another's number. `groupAtConnect` plays the group the kernel would have recorded when
  // the peer connected.
  ipc::Connection connection(pid_t claimedPid, gid_t groupAtConnect = clientGroup) const {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    ::close(fds[1]);
    ipc::Peer peer;
    peer.processIdentifier = claimedPid;
    peer.groupIdentifier = groupAtConnect;
    // The peer gets a duplicate of its own, so one process can back several connections and
    // closing one leaves the others usable.
    peer.pidfd.reset(::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 0));
    return ipc::Connection(UniqueFd(fds[0]), std::move(peer));
  }
};

// How a test client file is installed.
struct Installation {
  uid_t owner = 0;
  gid_t group = clientGroup;
  // The leading 2 is the setgid bit: running the file gives the process the file's group. The rest
  // lets only the owner write.
  mode_t mode = 02755;
};

class Admission : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    authority_ = std::make_unique<devpki::Identity>(devpki::makeAuthority("Admission Root"));
    codesign::Checked<codesign::TrustAnchors> loaded = codesign::loadTrustAnchors(authority_->certificatePem());
    ASSERT_TRUE(loaded.ok()) << loaded.verdict().reason;
    anchors_ = std::make_unique<codesign::TrustAnchors>(std::move(*loaded));
    // The pid in the name keeps two runs at the same time out of each other's files.
    directory_ = std::filesystem::temp_directory_path() / ("ulmik-admission-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory_);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(directory_); }

  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "installing setgid test clients needs root";
    }
  }

  // A copy of sleep, signed for `unit` (none: unsigned), installed as given.
  static std::string client(const std::string& name, const char* unit, Installation installation = {}) {
    // The directory is shared by the whole suite and `copy_file` fails on an existing target, so
    // each call needs a name of its own. That is why the budget test uses "unsigned-budget" beside
    // "unsigned".
    const std::string path = directory_ + "/" + name;
    std::filesystem::copy_file("/bin/sleep", path);
    if (unit != nullptr) {
      devpki::LeafOptions options;
      options.organizationalUnits = {unit};
      const devpki::Identity leaf = devpki::makeLeaf(options, authority_.get());
      EXPECT_TRUE(
          codesign::signFile(path, {leaf.certificatePem(), leaf.privateKeyPem(), ""}, "com.example.client").ok());
    }
    // Must come before `chmod`: Linux clears the setgid bit of an executable when its owner or
    // group changes, even for root, and every client would then count as not setgid.
    EXPECT_EQ(::chown(path.c_str(), installation.owner, installation.group), 0);
    EXPECT_EQ(::chmod(path.c_str(), installation.mode), 0);
    return path;
  }

  static std::unique_ptr<devpki::Identity> authority_;
  static std::unique_ptr<codesign::TrustAnchors> anchors_;
  static std::string directory_;
};

std::unique_ptr<devpki::Identity> Admission::authority_;
std::unique_ptr<codesign::TrustAnchors> Admission::anchors_;
std::string Admission::directory_;

// Eleven of the twelve rows are refused, well under the budget of 100, so none loses its lines or
// entry. Most rows change one thing from the accepted one, which ties each refusal to a single
// rule.
TEST_F(Admission, EachPeerGetsItsVerdictAndExactlyItsLogLines) {
  // Every row's peer is this test's uid: a budget that takes them all.
  UlmikPrivilegedHelperListenerDelegate delegate(
      requirementText, *anchors_, {clientGroup, codesign::ownUserNamespace()},
      std::make_shared<RefusalBudget>(RefusalBudget::Limits{100, std::chrono::seconds(30), 128}));
  const auto p = [](pid_t pid) { return std::to_string(pid); };
  // Builds the lines expected of a refusal: the given cause, if there is one, then the rejection
  // line. An empty `line` leaves only the rejection, as for pid 0.
  const auto refused = [&](pid_t pid, const std::string& line) {
    std::vector<std::string> lines;
    if (!line.empty()) {
      lines.push_back("PrivilegedHelper: " + line);
    }
    lines.push_back("PrivilegedHelper: rejected connection from unauthorized client (pid=" + p(pid) + ")");
    return lines;
  };
  // The status separates the kinds of cause in the table: -67050 for another team, -67062 for an
  // unsigned file, and -67063 for the group, setgid, owner, mode and user namespace rows.
  const auto notMet = [&](pid_t pid, int status) {
    return refused(pid, "code signing requirement not met for pid " + p(pid) + ": " + std::to_string(status));
  };
  const auto notFound = [&](pid_t pid) {
    return refused(pid, "SecCodeCopyGuestWithAttributes failed for pid " + p(pid) + ": -67065");
  };

  const std::string signedClient = client("signed", teamIdentifier);
  PeerProcess team(signedClient);
  PeerProcess otherTeam(client("other-team", "OTHERTEAM1"));
  PeerProcess unsigned_(client("unsigned", nullptr));
  PeerProcess notSetgid(client("not-setgid", teamIdentifier, {0, clientGroup, 0755}));
  PeerProcess otherGroup(client("other-group", teamIdentifier, {0, clientGroup + 1, 02755}));
  PeerProcess groupWritable(client("group-writable", teamIdentifier, {0, clientGroup, 02775}));
  PeerProcess userOwned(client("user-owned", teamIdentifier, {65534, clientGroup, 02755}));
  // `unshare` enters a new user namespace and then executes the same signed file as the accepted
  // peer, so only the namespace differs.
  PeerProcess otherNamespace(signedClient, {"/usr/bin/unshare", "--user"});
  PeerProcess exited(signedClient);
  // Saved now because `end()` resets the field. The connection is also made while the process
  // lives, like a client that connects and then exits before it is checked.
  const pid_t exitedPid = exited.pid;
  ipc::Connection exitedConnection = exited.connection(exitedPid);
  exited.end();

  // The audit entry of each decision: its verdict, and words of the reason
  // of a refusal (which never reach the log lines above).
  struct Case {
    const char* name;
    ipc::Connection connection;
    bool accepted;
    std::vector<std::string> lines;
    // The default matches any reason, as an empty string is found in every string; the refused
    // rows each give words of their own.
    const char* reason = "";
    const char* team = "(absent)";
    // The file admission opened; a refusal before it opens one names none,
    // not what the pid runs by the time the entry is written.
    std::string exe = "(absent)";
  };
  std::vector<Case> cases;
  cases.push_back({"signed by the team, setgid, the group at connect",
                   team.connection(team.pid),
                   true,
                   {},
                   "",
                   teamIdentifier,
                   signedClient});
  cases.push_back({"another team", otherTeam.connection(otherTeam.pid), false, notMet(otherTeam.pid, -67050),
                   "requirement not satisfied: OU mismatch", "OTHERTEAM1", directory_ + "/other-team"});
  cases.push_back({"unsigned", unsigned_.connection(unsigned_.pid), false, notMet(unsigned_.pid, -67062),
                   "code object is not signed", "(absent)", directory_ + "/unsigned"});
  // The same process and file as the accepted row, with only the recorded group changed to 60778.
  // No executable is expected in the entry because this refusal comes before the file is opened.
  cases.push_back({"another group at connect (connected, then exec'd the client)",
                   team.connection(team.pid, clientGroup + 1), false, notMet(team.pid, -67063),
                   "not in the client group at connect"});
  // Signed by the right team, yet the entry names no team: the installation is refused before the
  // signature's team is reported. The other rows about owner, group and mode expect the same.
  cases.push_back({"the signed file, not setgid", notSetgid.connection(notSetgid.pid), false,
                   notMet(notSetgid.pid, -67063), "not setgid", "(absent)", directory_ + "/not-setgid"});
  cases.push_back({"setgid to another group", otherGroup.connection(otherGroup.pid), false,
                   notMet(otherGroup.pid, -67063), "client group", "(absent)", directory_ + "/other-group"});
  cases.push_back({"group-writable file", groupWritable.connection(groupWritable.pid), false,
                   notMet(groupWritable.pid, -67063), "writable by group or others", "(absent)",
                   directory_ + "/group-writable"});
  cases.push_back({"file owned by a user", userOwned.connection(userOwned.pid), false, notMet(userOwned.pid, -67063),
                   "not owned by root", "(absent)", directory_ + "/user-owned"});
  cases.push_back({"peer in another user namespace", otherNamespace.connection(otherNamespace.pid), false,
                   notMet(otherNamespace.pid, -67063), "another user namespace", "(absent)", signedClient});
  cases.push_back({"exited before the check", std::move(exitedConnection), false, notFound(exitedPid), "no such code"});
  cases.push_back({"process identifier 0", team.connection(0), false, refused(0, ""), "another pid namespace"});
  // The descriptor belongs to one live process and the number to another. Both exist, so only
  // comparing the two can refuse this peer.
  cases.push_back({"identifier of another process", team.connection(otherTeam.pid), false, notFound(otherTeam.pid),
                   "no such code"});
  for (Case& c : cases) {
    // Both captures are made anew for each row and start before the decision, so they hold just
    // what this one connection caused.
    LogCapture capture;
    JournalCapture journal;
    EXPECT_EQ(delegate.shouldAcceptNewConnection(c.connection), c.accepted) << c.name;
    EXPECT_EQ(capture.lines(), c.lines) << c.name;
    const std::vector<JournalCapture::Entry> entries = journal.entries();
    // Fatal, because `front()` below is undefined on an empty list.
    ASSERT_EQ(entries.size(), 1U) << c.name;
    const JournalCapture::Entry& entry = entries.front();
    EXPECT_EQ(entry.messageId, audit::admissionMessageId) << c.name;
    EXPECT_EQ(entry.only(audit::verdictField), c.accepted ? "accepted" : "refused") << c.name;
    EXPECT_EQ(entry.only(audit::peerPidField), std::to_string(c.connection.processIdentifier())) << c.name;
    EXPECT_EQ(entry.only(audit::teamField), c.team) << c.name;
    EXPECT_EQ(entry.only(audit::peerExecutableField), c.exe) << c.name;
    if (c.accepted) {
      EXPECT_EQ(entry.only(audit::reasonField), "(absent)") << c.name;
      EXPECT_EQ(entry.only(audit::codeIdentifierField), "com.example.client") << c.name;
    } else {
      EXPECT_NE(entry.only(audit::reasonField).find(c.reason), std::string::npos)
          << c.name << ": " << entry.only(audit::reasonField);
    }
  }
}

TEST_F(Admission, APeerPastItsBudgetGetsNoLinesNoEntryThenOneSummary) {
  std::chrono::steady_clock::time_point now{};
  // The budget allows one refusal in full per 30 seconds and reads its time from `now`, so the
  // test crosses into a new window without waiting.
  UlmikPrivilegedHelperListenerDelegate delegate(
      requirementText, *anchors_, {clientGroup, codesign::ownUserNamespace()},
      std::make_shared<RefusalBudget>(RefusalBudget::Limits{1, std::chrono::seconds(30), 128}, [&now] { return now; }));
  PeerProcess unsigned_(client("unsigned-budget", nullptr));
  struct Round {
    // Advances add up: the rounds happen at 0, 1, 2 and 32 seconds. The last is past the 30-second
    // window that the first one opened.
    std::chrono::seconds advance;
    std::size_t lines;
    std::vector<std::string> messageIds;
  };
  const std::string admission(audit::admissionMessageId);
  const std::string summary(audit::refusalSummaryMessageId);
  const Round rounds[] = {
      {std::chrono::seconds(0), 2, {admission}},  // in full: lines 4 and 5, the entry
      {std::chrono::seconds(1), 0, {}},           // past the budget: counted only
      {std::chrono::seconds(1), 0, {}},
      {std::chrono::seconds(30), 2, {summary, admission}},  // a new window, and the summary of the last
  };
  for (const Round& r : rounds) {
    now += r.advance;
    LogCapture capture;
    JournalCapture journal;
    ipc::Connection connection = unsigned_.connection(unsigned_.pid);
    // The budget limits only what is written; the peer is refused in the silent rounds too.
    EXPECT_FALSE(delegate.shouldAcceptNewConnection(connection));
    EXPECT_EQ(capture.lines().size(), r.lines);
    std::vector<std::string> ids;
    for (const JournalCapture::Entry& entry : journal.entries()) {
      ids.push_back(entry.messageId);
      if (entry.messageId == summary) {
        // The two refusals at 1 and 2 seconds. The one at 0 was written in full and the one at 32
        // belongs to the new window, so neither is counted.
        EXPECT_EQ(entry.only(audit::furtherRefusalsField), "2");
        EXPECT_EQ(entry.only(audit::peerUidField), std::to_string(connection.shareUser()));
      }
    }
    // Order matters here: the summary of the old window has to come before the entry of the
    // refusal that opens the new one.
    EXPECT_EQ(ids, r.messageIds);
  }
}

}  // namespace
}  // namespace ulmik::service
