#include "runner/run_command.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/process/pipe.h"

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

// An authority that answers as told and records what it was asked.
class FakeAuthorizer final : public Authorizer {
 public:
  explicit FakeAuthorizer(AuthorizationAnswer answer) : answer_(answer) {}
  AuthorizationRecord authorize(const AuthorizationRequest& request) override {
    asked.push_back(request);
    return {"an id the authorizer must not be able to change", answer_};
  }
  std::vector<AuthorizationRequest> asked;

 private:
  AuthorizationAnswer answer_;
};

// Runs with `authorizer`, giving the reply and its record.
std::pair<Reply, AuthorizationRecord> runAuthorized(const std::string& path, const Words& arguments,
                                                    Authorizer& authorizer) {
  Reply reply{};
  AuthorizationRecord record;
  runCommand(
      path, arguments, std::nullopt,
      [&](RunReply&& r) {
        reply = {r.status, std::string(r.standardOutput.view()), std::string(r.standardError.view())};
        record = r.authorization;
      },
      ExecutionLimits{.timeLimit = 5s}, &authorizer);
  return {reply, record};
}

// Only a yes runs anything. A chain of a cpuctl that is not installed
// shows it: the shell, once started, answers 127; a refusal never gets
// that far (and never resolves the tool: no executable_not_found).
TEST(RunCommand, OnlyTheAuthoritysYesRunsTheRequest) {
  if (::access("/usr/bin/cpuctl", F_OK) == 0) {
    GTEST_SKIP() << "this machine has a real cpuctl";
  }
  const Words chain = {"-c", "/usr/bin/cpuctl list && /usr/bin/cpuctl offline 1"};
  struct Case {
    AuthorizationAnswer answer;
    bool runs;
  };
  for (const Case c :
       {Case{AuthorizationAnswer::yes, true}, Case{AuthorizationAnswer::no, false},
        Case{AuthorizationAnswer::challengeDismissed, false}, Case{AuthorizationAnswer::authorityUnavailable, false},
        Case{AuthorizationAnswer::notAsked, false}}) {
    FakeAuthorizer authorizer(c.answer);
    const auto [shell, shellRecord] = runAuthorized("/bin/sh", chain, authorizer);
    const auto [tool, toolRecord] =
        runAuthorized("/usr/sbin/diskutil", {"eraseDisk", "APFS", "Data", "GPT", "disk0"}, authorizer);
    SCOPED_TRACE(std::string(answerText(c.answer)));
    if (c.runs) {
      EXPECT_EQ(shell.status, 127);
      expectFailure(tool, "executable_not_found");
    } else {
      expectFailure(shell, "not_authorized");
      expectFailure(tool, "not_authorized");
    }
    EXPECT_EQ(shellRecord.answer, c.answer);
    EXPECT_EQ(shellRecord.actionId, "com.ulmik.app.PrivilegedHelper.cpu-change");
    EXPECT_EQ(toolRecord.actionId, "com.ulmik.app.PrivilegedHelper.disk-erase");
    ASSERT_EQ(authorizer.asked.size(), 2U);
    EXPECT_EQ(authorizer.asked[1].actionId, "com.ulmik.app.PrivilegedHelper.disk-erase");
    EXPECT_EQ(authorizer.asked[1].action.tool, "/usr/sbin/diskutil");
    EXPECT_EQ(authorizer.asked[1].action.verb, "eraseDisk");
    EXPECT_EQ(authorizer.asked[1].action.object, "disk0");
  }
}

// The policy comes first: a refused request never reaches the authority.
TEST(RunCommand, ARefusedRequestIsNeverAuthorized) {
  FakeAuthorizer authorizer(AuthorizationAnswer::yes);
  const auto [reply, record] = runAuthorized("/usr/bin/cpuctl", {"offline", "1024"}, authorizer);
  expectFailure(reply, "policy_denied");
  EXPECT_TRUE(authorizer.asked.empty());
  EXPECT_EQ(record.answer, AuthorizationAnswer::notAsked);
  EXPECT_EQ(record.actionId, "");
}

// A request run with its current directory inside a private root.
struct RootedRequest {
  const char* currentDirectory;
  std::string path;
  Words arguments;
};

// What the forked copy writes first once its root is built.
constexpr std::string_view rootBuiltMessage{"built\0", 6};

bool writeExecutableScript(const std::string& path, const std::string& body) {
  std::ofstream file(path);
  file << "#!/bin/sh\n" << body << "\n";
  file.close();
  return file && ::chmod(path.c_str(), 0755) == 0;
}

// In a mount namespace of this process's own, makes `root` (a tmpfs) its
// root: the system's /usr, a stand-in /usr/bin/cpuctl that names itself,
// and at /private/usr/bin/cpuctl an executable that is never the one judged.
bool enterPrivateRoot(const std::string& root) {
  std::error_code error;
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755") == 0 &&
         std::filesystem::create_directories(root + "/usr", error) &&
         std::filesystem::create_directories(root + "/private/usr/bin/sub", error) &&
         std::filesystem::create_directories(root + "/standin", error) &&
         ::symlink("/private/usr/bin/sub", (root + "/standin/hop").c_str()) == 0 &&
         ::mount("/usr", (root + "/usr").c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
         ::symlink("usr/bin", (root + "/bin").c_str()) == 0 && ::symlink("usr/lib", (root + "/lib").c_str()) == 0 &&
         ::symlink("usr/lib64", (root + "/lib64").c_str()) == 0 &&
         writeExecutableScript(root + "/standin/cpuctl", "echo \"judged $0 $*\"") &&
         writeExecutableScript(root + "/private/usr/bin/cpuctl", "echo \"private $0 $*\"") &&
         ::mount("overlay", (root + "/usr/bin").c_str(), "overlay", 0,
                 ("lowerdir=" + root + "/standin:/usr/bin").c_str()) == 0 &&
         ::chroot(root.c_str()) == 0;
}

// The forked copy, which has one thread: it builds its root, then runs the
// requests and writes each reply to `out` as three NUL-terminated fields.
[[noreturn]] void serveInPrivateRoot(const std::string& root, const std::vector<RootedRequest>& requests, int out) {
  const auto write = [out](std::string_view bytes) {
    return ::write(out, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  };
  if (!enterPrivateRoot(root) || !write(rootBuiltMessage)) {
    ::_exit(0);
  }
  for (const RootedRequest& request : requests) {
    if (::chdir(request.currentDirectory) != 0) {
      ::_exit(1);
    }
    runCommand(
        request.path, request.arguments, std::nullopt,
        [&](RunReply&& r) {
          const std::string fields = std::to_string(r.status) + '\0' + std::string(r.standardOutput.view()) + '\0' +
                                     std::string(r.standardError.view()) + '\0';
          if (!write(fields)) {
            ::_exit(1);
          }
        },
        ExecutionLimits{.timeLimit = 5s});
  }
  ::_exit(0);
}

std::string readToEnd(int fd) {
  std::string received;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      EXPECT_EQ(n, 0) << "read: " << std::strerror(errno);
      return received;
    }
  }
}

// The replies written after the root was built, three fields each.
std::vector<Reply> repliesIn(std::string_view received) {
  std::vector<Reply> replies;
  std::vector<std::string> fields;
  for (std::size_t at = rootBuiltMessage.size(), end = 0; (end = received.find('\0', at)) != std::string::npos;
       at = end + 1) {
    fields.emplace_back(received.substr(at, end - at));
    if (fields.size() == 3) {
      replies.push_back({std::stoll(fields[0]), fields[1], fields[2]});
      fields.clear();
    }
  }
  return replies;
}

// Runs each request in a forked process with a private root (see
// enterPrivateRoot; nothing outside changes). Gives the replies, or nothing
// where the system allows no such root (not root, no mount namespaces).
std::optional<std::vector<Reply>> runInPrivateRoot(const std::vector<RootedRequest>& requests) {
  char pattern[] = "/tmp/ulmik-root-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return std::nullopt;
  }
  const std::string root = pattern;
  process::Pipe channel = process::makePipe();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    std::filesystem::remove(root);
    return std::nullopt;
  }
  if (pid == 0) {
    channel.readEnd.reset();
    serveInPrivateRoot(root, requests, channel.writeEnd.get());
  }
  channel.writeEnd.reset();
  const std::string received = readToEnd(channel.readEnd.get());
  int status = -1;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // Its mounts went with its namespace; only the empty directory is left.
  std::filesystem::remove(root);
  if (!received.starts_with(rootBuiltMessage)) {
    return std::nullopt;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return repliesIn(received);
}

TEST(RunCommand, RunsTheExecutableThePolicyJudged) {
  const Words list = {"list"};
  const Words chain = {"-c", "/usr/bin/cpuctl list && /usr/bin/cpuctl offline 1"};
  const std::string judged = "judged /usr/bin/cpuctl list\n";
  const struct {
    RootedRequest request;
    Reply expected;
  } cases[] = {
      // Judged as /usr/bin/cpuctl: the file at the "/private" path never runs.
      {{"/", "/private/usr/bin/cpuctl", list}, {0, judged, ""}},
      {{"/private/usr/bin", "cpuctl", list}, {0, judged, ""}},
      // A relative path runs as judged: lexically, against the directory
      // read once, though /usr/bin/hop leads to /private/usr/bin/sub.
      {{"/usr", "bin/cpuctl", list}, {0, judged, ""}},
      {{"/", "usr/bin/hop/../cpuctl", list}, {0, judged, ""}},
      {{"/", "bin/sh", chain}, {0, judged + "judged /usr/bin/cpuctl offline 1\n", ""}},
      {{"/private", "bin/sh", chain}, {-1, "", "policy_denied"}},
  };
  std::vector<RootedRequest> requests;
  for (const auto& c : cases) {
    requests.push_back(c.request);
  }
  const std::optional<std::vector<Reply>> replies = runInPrivateRoot(requests);
  if (!replies) {
    GTEST_SKIP() << "no private root here (needs root and mount namespaces)";
  }
  ASSERT_EQ(replies->size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Reply& expected = cases[i].expected;
    const std::string where = std::string(requests[i].currentDirectory) + ": " + requests[i].path;
    EXPECT_EQ((*replies)[i].status, expected.status) << where;
    EXPECT_EQ((*replies)[i].output, expected.output) << where;
    EXPECT_EQ((*replies)[i].error, expected.error) << where;
  }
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
