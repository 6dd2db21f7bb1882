/*
 * Runs executeCommand against real child processes and checks which outcome comes back:
 * NotExecutable, LaunchFailed, Finished, TimedOut or OutputTooLarge. The fixture gives each test a
 * temporary directory in which it writes its own scripts and files, while testChild, a helper
 * program whose first argument picks its behaviour, covers what a script cannot easily do. Tests
 * that expect an exit go through finished, which unwraps the result, and quick supplies short
 * limits so that a hang shows up as a timeout. Several checks depend on real time, so their
 * durations and limits have to be changed together.
 */
#include "runner/execute_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ulmik::runner {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

constexpr const char* testChild = TEST_CHILD_PATH;

// A private directory with small scripts and files for the children.
class ExecuteCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ulmik-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // The stream is a temporary, so the file is flushed and closed before this returns. Linux
  // refuses to execute a file that is still open for writing. chmod sets the mode exactly,
  // whatever the umask.
  std::string file(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = directory_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string script(const std::string& name, const std::string& body) {
    return file(name, "#!/bin/sh\n" + body + "\n", 0755);
  }

  static ExecutionLimits quick(std::chrono::milliseconds limit = 700ms) {
    ExecutionLimits limits;
    limits.timeLimit = limit;
    limits.terminationGrace = 500ms;
    return limits;
  }

  std::string directory_;
};

// The reference points into `outcome`, which must outlive it. For another kind of outcome the test
// is marked as failed and a placeholder with status -99 is returned, so the caller's remaining
// checks can still run.
const Finished& finished(const ExecutionOutcome& outcome) {
  static const Finished none{-99, {}, {}};
  const auto* f = std::get_if<Finished>(&outcome);
  EXPECT_NE(f, nullptr) << "outcome index " << outcome.index();
  return f != nullptr ? *f : none;
}

TEST_F(ExecuteCommand, NotExecutableWhenNoExecutableRegularFileIsThere) {
  const std::string plain = file("plain", "#!/bin/sh\nexit 0\n", 0644);
  // A relative path is never read against the current directory, even where
  // it names an executable there.
  const std::string relative = std::filesystem::relative(testChild).string();
  for (const std::string& path : {directory_ + "/missing", directory_, plain, std::string(), relative}) {
    EXPECT_TRUE(std::holds_alternative<NotExecutable>(executeCommand(path, {}, std::nullopt))) << path;
  }
}

TEST_F(ExecuteCommand, LaunchFailureCarriesTheReason) {
  // The file has the execute bit and starts like an ELF binary, so it fails only when it is
  // launched. The literal is split because a hex escape swallows all hex digits that follow, and E
  // is one.
  const std::string garbage = file("garbage",
                                   "\x7f"
                                   "ELF not really",
                                   0755);
  const auto outcome = executeCommand(garbage, {}, std::nullopt);
  const auto* failed = std::get_if<LaunchFailed>(&outcome);
  ASSERT_NE(failed, nullptr);
  // The reply carries this text as it stands.
  EXPECT_EQ(failed->description,
            "cannot launch " + std::filesystem::canonical(garbage).string() + ": Exec format error");
}

TEST_F(ExecuteCommand, StatusAndSeparateStreams) {
  // A child ended by a signal reports the bare signal number, 9 or 15, not the shell's 128 + n.
  // The printf case gives its expected length, 3, because a plain literal would end at the NUL.
  const struct {
    std::string body;
    int status;
    std::string output;
    std::string error;
  } cases[] = {
      {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
      {"echo only-error >&2; exit 1", 1, "", "only-error\n"},
      {"exit 0", 0, "", ""},
      {"printf 'a\\000b'; exit 255", 255, std::string("a\0b", 3), ""},
      {"kill -9 $$", 9, "", ""},
      {"kill -TERM $$", 15, "", ""},
  };
  for (const auto& c : cases) {
    const auto outcome = executeCommand(script("s", c.body), {}, std::nullopt);
    const Finished& f = finished(outcome);
    EXPECT_EQ(f.status, c.status) << c.body;
    EXPECT_EQ(f.output.view(), c.output) << c.body;
    EXPECT_EQ(f.error.view(), c.error) << c.body;
  }
}

TEST_F(ExecuteCommand, ArgumentsReachTheChildUnchangedAfterTheResolvedPath) {
  const std::string link = directory_ + "/link";
  std::filesystem::create_symlink(testChild, link);
  // The spaces, the empty word and the shell syntax would be split, dropped or expanded if a shell
  // came between; the child must print them as given.
  const Words arguments = {"argv", " spaced ", "", "-x", "caf\u00E9", "$HOME;`id`"};
  const auto outcome = executeCommand(directory_ + "/./link", arguments, std::nullopt);
  std::string expected = std::filesystem::canonical(testChild).string() + "\n";
  for (const std::string& a : arguments) {
    expected += a + "\n";
  }
  EXPECT_EQ(finished(outcome).output.view(), expected);
}

TEST_F(ExecuteCommand, InputArrivesExactlyThenEndOfFile) {
  // The explicit length 10 keeps the embedded NUL. The 300011 bytes exceed a 64 KiB pipe, so input
  // must be fed while output is read: cat stops reading once its own output pipe is full.
  std::string bytes = std::string("pass\0word\n", 10) + std::string(300000, 'x') + "\xff";
  for (const std::optional<std::string_view>& input :
       {std::optional<std::string_view>(bytes), std::optional<std::string_view>(""),
        std::optional<std::string_view>()}) {
    const auto outcome = executeCommand("/bin/cat", {}, input, quick(5s));
    EXPECT_EQ(finished(outcome).output.view(), input.value_or("")) << (input ? input->size() : 0);
  }
}

TEST_F(ExecuteCommand, LargeInterleavedOutputIsCapturedWhole) {
  // 50 MiB on each stream at once. Reading one stream to its end before the other would block the
  // child on the full pipe and end in a timeout.
  constexpr std::size_t perStream = 50U << 20U;
  const auto outcome =
      executeCommand(testChild, Words{"interleave", std::to_string(perStream)}, std::nullopt, quick(30s));
  const Finished& f = finished(outcome);
  ASSERT_EQ(f.status, 0);
  ASSERT_EQ(f.output.size(), perStream);
  ASSERT_EQ(f.error.size(), perStream);
  // Checks a sample of positions, as the sizes are already known to match. The two streams follow
  // different patterns, so swapped or shifted bytes show: at 4093, output holds 77 and error 65.
  for (std::size_t i = 0; i < perStream; i += 4093) {
    ASSERT_EQ(static_cast<unsigned char>(f.output.view()[i]), i % 251) << i;
    ASSERT_EQ(static_cast<unsigned char>(f.error.view()[i]), (i * 7 + 3) % 253) << i;
  }
}

TEST_F(ExecuteCommand, TimeLimitEndsTheRun) {
  // `exec` makes sleep take the shell's place, so it is the child itself, and it inherits an
  // ignored SIGTERM. In the last case the shell exits at once, but its background sleep keeps
  // stdout open for 3 s, past the 700 ms limit.
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> input;
  } cases[] = {
      {"sleeps", "exec sleep 30", std::nullopt},
      {"writes then sleeps", "echo partial; exec sleep 30", std::nullopt},
      {"ignores SIGTERM", "trap '' TERM; echo x; exec sleep 30", std::nullopt},
      {"closes its streams but runs on", "exec >&- 2>&-; exec sleep 30", std::nullopt},
      {"never reads its input", "exec sleep 30", std::string(1U << 20U, 'i')},
      {"leaves a descendant holding stdout", "sleep 3 & exit 0", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = executeCommand(script("t", c.body), {}, c.input, quick());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(std::holds_alternative<TimedOut>(outcome)) << c.name;
    // Bounded: the limit, plus at most SIGTERM's grace and SIGKILL's wait,
    // with room for a loaded machine; a hang would take 30 s.
    EXPECT_LT(took, 10s) << c.name;
  }
}

TEST_F(ExecuteCommand, ChildLeadsASessionOfItsOwnWithoutATerminal) {
  const auto outcome = executeCommand(testChild, Words{"session"}, std::nullopt, quick(5s));
  std::istringstream fields{std::string(finished(outcome).output.view())};
  long pid = 0;
  long group = 0;
  long session = 0;
  long terminal = -1;
  ASSERT_TRUE(fields >> pid >> group >> session >> terminal) << fields.str();
  // A session leader's process group and session both carry its own pid.
  EXPECT_EQ(group, pid);
  EXPECT_EQ(session, pid);
  EXPECT_EQ(terminal, 0);
}

// Whether `pid` is still a running (not a zombie) `sleep`.
bool sleepRuns(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // A missing stat file means the process is gone. The name is checked too, as the pid may since
  // have passed to another program.
  if (!std::getline(stat, line) || line.find("(sleep)") == std::string::npos) {
    return false;
  }
  // The state letter stands two places after the name's closing parenthesis: in "42 (sleep) S"
  // that is 9 + 2 = 11.
  const std::size_t state = line.rfind(')') + 2;
  return state < line.size() && line[state] != 'Z';
}

TEST_F(ExecuteCommand, TimedOutRunLeavesNoDescendantRunning) {
  const std::string pidFile = directory_ + "/descendant";
  const struct {
    const char* name;
    std::string command;
  } cases[] = {
      {"a chain whose members all sleep", "sleep 100 & echo $! > " + pidFile + "; sleep 100"},
      {"a descendant that ignores SIGTERM and holds stdout after the child exited",
       "(trap '' TERM; exec sleep 100) & echo $! > " + pidFile + "; exit 0"},
      {"a descendant that holds no pipe",
       "sleep 100 </dev/null >/dev/null 2>&1 & echo $! > " + pidFile + "; exec sleep 100"},
  };
  for (const auto& c : cases) {
    // Otherwise a case that failed to write its pid would be judged by the one left from the case
    // before.
    std::filesystem::remove(pidFile);
    const auto outcome = executeCommand("/bin/sh", Words{"-c", c.command}, std::nullopt, quick());
    EXPECT_TRUE(std::holds_alternative<TimedOut>(outcome)) << c.name;
    pid_t descendant = 0;
    ASSERT_TRUE(std::ifstream(pidFile) >> descendant) << c.name;
    // SIGKILL takes effect a moment after it is sent; 5 s is far below the
    // descendant's 100 s of sleep, so one gone by then was killed.
    for (const auto until = std::chrono::steady_clock::now() + 5s;
         sleepRuns(descendant) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(sleepRuns(descendant)) << c.name;
    // Cleans up after a failed check, so that the sleep does not outlive the test.
    if (sleepRuns(descendant)) {
      ::kill(descendant, SIGKILL);
    }
  }
}

TEST_F(ExecuteCommand, TimeLimitRunsAnewOnceTheInputIsClosed) {
  // The child takes 64 KiB every 100 ms: feeding 768 KiB through the 64 KiB
  // pipe lasts about 1.1 s; the child then works 1.2 s more. 2.4 s in all,
  // beyond the 2 s limit, but each part within it.
  const std::string input(12 * 64 * 1024, 'i');
  const auto outcome = executeCommand(testChild, Words{"slowread", "100", "1200"}, input, quick(2s));
  EXPECT_EQ(finished(outcome).status, 0);
  // The child prints how many bytes it read, 786432, which shows that the slow feeding lost
  // nothing.
  EXPECT_EQ(finished(outcome).output.view(), std::to_string(input.size()));
}

TEST_F(ExecuteCommand, ChildWhoseStreamsEndedHasTheGraceToExit) {
  // In the first case the streams end at 0.6 s and the child exits at about 1.3 s: past the 1 s
  // limit, but before 0.6 + 1.5 = 2.1 s, when the grace counted from the streams' end runs out.
  ExecutionLimits limits;
  limits.timeLimit = 1000ms;
  limits.terminationGrace = 1500ms;
  const struct {
    const char* name;
    std::string body;
    std::optional<int> status;  // nothing: timed out
  } cases[] = {
      {"closes its streams before the limit and exits after it", "sleep 0.6; exec >&- 2>&-; sleep 0.7; exit 3", 3},
      {"closes its streams before the limit and never exits", "sleep 0.6; exec >&- 2>&-; exec sleep 30", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = executeCommand(script("r", c.body), {}, std::nullopt, limits);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.status) {
      EXPECT_EQ(finished(outcome).status, *c.status) << c.name;
      continue;
    }
    EXPECT_TRUE(std::holds_alternative<TimedOut>(outcome)) << c.name;
    // Its streams ended at 0.6 s at the earliest, and it had the grace from
    // then; a hang would take 30 s.
    EXPECT_GE(took, 600ms + limits.terminationGrace) << c.name;
    EXPECT_LT(took, 10s) << c.name;
  }
}

TEST_F(ExecuteCommand, ChildThatExitsWithoutReadingItsInputStillFinishes) {
  // 4 MiB cannot fit in the pipe, so the writer meets a pipe with no reader. That must neither
  // kill this process with SIGPIPE nor cost the child's status and output.
  const std::string big(4U << 20U, 'i');
  const auto outcome = executeCommand(script("quit", "echo done; exit 4"), {}, big, quick(5s));
  EXPECT_EQ(finished(outcome).status, 4);
  EXPECT_EQ(finished(outcome).output.view(), "done\n");
}

TEST_F(ExecuteCommand, OutputBeyondWhatAReplyCarriesIsRefusedAfterDraining) {
  ExecutionLimits limits = quick(30s);
  limits.maximumStreamBytes = 1U << 20U;
  limits.maximumCaptureBytes = (3U << 20U) / 2;
  // 1048575 bytes per stream pass the stream limit but add up to more than 1.5 MiB. 786432 per
  // stream make exactly 1572864, the capture limit, and are accepted, so that limit is inclusive.
  const struct {
    std::size_t perStream;
    bool tooLarge;
  } cases[] = {{1U << 20U, true}, {(1U << 20U) - 1, true}, {(3U << 19U) / 2, false}, {4U << 20U, true}};
  // Each stream alone may hold 1 MiB; both together 1.5 MiB.
  for (const auto& c : cases) {
    const auto outcome =
        executeCommand(testChild, Words{"interleave", std::to_string(c.perStream)}, std::nullopt, limits);
    EXPECT_EQ(std::holds_alternative<OutputTooLarge>(outcome), c.tooLarge) << c.perStream;
  }
  limits.maximumCaptureBytes = 2U << 20U;
  // With room for 2 MiB in all, exactly 1 MiB per stream is accepted, so the limit for a single
  // stream is inclusive too.
  EXPECT_EQ(finished(executeCommand(testChild, Words{"interleave", std::to_string(1U << 20U)}, std::nullopt, limits))
                .output.size(),
            1U << 20U);
}

TEST_F(ExecuteCommand, ChildSeesOnlyItsStreamsAndDefaultSignalsUnderConcurrency) {
  // A busy neighbour holds pipes of its own while the others start.
  std::thread neighbour([&] { executeCommand(script("busy", "exec sleep 1"), {}, std::string(1000, 'n'), quick(3s)); });
  std::vector<std::thread> threads;
  std::atomic<int> clean{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // The child reports its open descriptors and signal masks. A pipe end leaked from a run in
        // another thread would appear beside 0, 1 and 2. Signal n is bit n - 1 of a mask, so
        // 180000000 has bits 31 and 32 set: signals 32 and 33.
        const auto outcome = executeCommand(testChild, Words{"environment"}, std::nullopt, quick(5s));
        // glibc's posix_spawn leaves its two internal signals (32 and 33,
        // below SIGRTMIN and never seen by programs) ignored; no other.
        if (const auto* f = std::get_if<Finished>(&outcome);
            f != nullptr && (f->output.view() == "fds=0,1,2 blocked=0000000000000000 ignored=0000000000000000" ||
                             f->output.view() == "fds=0,1,2 blocked=0000000000000000 ignored=0000000180000000")) {
          ++clean;
        } else if (f != nullptr) {
          ADD_FAILURE() << f->output.view();
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  neighbour.join();
  // Four threads of ten runs each. A run that did not finish adds no failure of its own above, but
  // leaves the count short of 40.
  EXPECT_EQ(clean.load(), 40);
}

TEST_F(ExecuteCommand, LeavesNoDescriptorBehind) {
  // The iterator's own descriptor is counted as well, but equally before and after, so the
  // comparison holds.
  const auto count = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  const auto before = count();
  // The three runs take different ways out: a normal exit, a timeout, and a file that has the
  // execute bit but no valid format.
  executeCommand(script("a", "echo x"), {}, std::string("in"), quick());
  executeCommand(script("b", "exec sleep 30"), {}, std::nullopt, quick(200ms));
  executeCommand(file("c", "garbage", 0755), {}, std::nullopt, quick());
  EXPECT_EQ(count(), before);
}

}  // namespace
}  // namespace ulmik::runner
