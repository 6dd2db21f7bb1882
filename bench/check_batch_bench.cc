// Decisions per second of `ulmik-helperctl check --jsonl` over a batch of
// 22,000 typical request lines: the batch loop as it is, against the loop
// it replaced (a fresh request per line, each answer flushed), in the same
// process, rounds interleaved. Given the path of ulmik-helperctl, also the
// whole program with the batch piped to it. Each is given by the clock and
// by the processor time it used (on a shared machine the clock also counts
// the time others ran).
//   build/bench/check_batch_bench [build/tools/ulmik-helperctl]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "bench_support.h"
#include "policy/command_policy.h"
#include "ulmik-helperctl/check_command.h"
#include "ulmik-helperctl/json_request.h"

namespace {

using ulmik::bench::Clock;
using ulmik::bench::median;
using ulmik::bench::microsecondsSince;

// Writes one temporary file of request lines, then times every contender on that same file, taking
// turns within each round so that a change in load touches them all. The two in-process loops
// share one calling shape, input stream to output stream, so runOnce can time either. The separate
// program goes through runProgram, which feeds it by a pipe and takes its processor time from the
// kernel's account of the child. Each run yields a Timing, Samples gathers them per contender, and
// report reduces them to medians. The file must outlive the last round, and main removes it after
// that.
constexpr std::size_t batchLines = 22000;
// An odd count gives median a true middle sample: 9 / 2 is index 4, with four samples on either
// side.
constexpr int rounds = 9;

// One request of each verb, some refused, as an operator's batch holds them.
const std::vector<std::string>& typicalLines() {
  // There are 20 lines here and batchFile cycles through them, so a batch of 22,000 holds each
  // exactly 1,100 times. Changing the list changes the mix, and figures from before and after are
  // then not comparable.
  static const std::vector<std::string> lines = {
      R"({"path": "/usr/bin/cpuctl", "arguments": ["list"]})",
      R"({"path": "/usr/bin/cpuctl", "arguments": ["offline", "3"]})",
      R"({"path": "/bin/sh", "arguments": ["-c", "/usr/bin/cpuctl offline 2 && /usr/bin/cpuctl offline 3"]})",
      R"({"path": "/usr/sbin/diskutil", "arguments": ["eraseDisk", "-noEFI", "JHFS+", "Untitled", "GPT", "disk2"]})",
      R"({"path": "/usr/sbin/diskutil", "arguments": ["partitionDisk", "disk2", "2", "GPT", "JHFS+", "A", "50%", "Free Space", "free", "R"]})",
      R"({"path": "/usr/sbin/diskutil", "arguments": ["addPartition", "disk2s2", "APFS", "Data", "20G"]})",
      R"({"path": "/usr/sbin/diskutil", "arguments": ["splitPartition", "disk2s2", "1", "JHFS+", "A", "10G"]})",
      R"({"path": "/usr/sbin/diskutil", "arguments": ["mergePartitions", "force", "JHFS+", "M", "disk2s2", "disk2s4"]})",
      R"({"path": "/usr/sbin/diskutil", "arguments": ["eraseVolume", "APFS", "Data", "disk3s2"]})",
      R"({"path": "/usr/sbin/diskutil", "arguments": ["resizeVolume", "disk3s2", "50G", "JHFS+", "Extra", "20G"]})",
      R"({"path": "/usr/sbin/diskutil", "arguments": ["repairVolume", "/Volumes/Data"]})",
      R"({"path": "/usr/sbin/diskutil", "arguments": ["verifyDisk", "disk2"]})",
      R"({"path": "/usr/sbin/diskutil", "arguments": ["resetUserPermissions", "/", "501"]})",
      R"({"path": "/usr/sbin/diskutil", "arguments": ["apfs", "addVolume", "disk3", "APFS", "Data", "-role", "S", "-stdinpassphrase"]})",
      R"({"path": "/usr/sbin/diskutil", "arguments": ["apfs", "deleteContainer", "disk3", "JHFS+", "Old", "0"]})",
      R"({"path": "/usr/sbin/diskutil", "arguments": ["apfs", "unlockVolume", "disk3s2", "-user", "disk", "-stdinpassphrase"]})",
      R"({"path": "/usr/sbin/diskutil", "arguments": ["apfs", "changeVolumeRole", "disk3s2", "clear"]})",
      R"({"path": "/usr/bin/env", "arguments": ["list"]})",
      R"({"path": "/usr/sbin/diskutil", "arguments": ["apfs", "unlockVolume", "disk3s2", "-passphrase", "secret"]})",
      R"({"path": "/usr/bin/cpuctl", "arguments": ["offline", "1024"]})",
  };
  return lines;
}

std::string batchFile() {
  // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char name[] = "/tmp/check_batch_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) {
    std::perror("mkstemp");
    std::exit(1);
  }
  // Only the created name is needed from here on; the stream below opens the file again by that
  // name.
  close(fd);
  std::ofstream out(name);
  for (std::size_t i = 0; i < batchLines; ++i) {
    out << typicalLines()[i % typicalLines().size()] << '\n';
  }
  // The returned string is built before the locals are destroyed, and the stream's destructor then
  // flushes and closes the file, so the caller gets the name of a complete file.
  return name;
}

// The loop `check --jsonl` ran before: a new request for every line, and
// (its input tied to its output) every answer flushed before the next read.
void previousLoop(std::istream& in, std::ostream& out) {
  std::string line;
  std::string answer;
  while (std::getline(in, line)) {
    const auto parsed = ulmik::tools::parsePolicyRequest(line);
    if (const auto* request = std::get_if<ulmik::tools::PolicyRequest>(&parsed)) {
      answer = ulmik::policy::isCommandAllowed(request->path, request->arguments) ? R"({"allowed": true})"
                                                                                  : R"({"allowed": false})";
    } else {
      answer = R"({"error": "..."})";
    }
    out << answer << '\n';
    // This flush hands every answer to the system on its own, 22,000 times a batch. It is part of
    // what is being measured, so removing it would make the baseline meaningless.
    out.flush();
  }
}

// Microseconds by the clock and of processor time.
struct Timing {
  double wall = 0;
  double processor = 0;
};

// Counts user and system time of all threads of this process but not of its children, which is why
// runProgram takes its figure from wait4. For example, 2 s and 500,000 ns give 2,000,500
// microseconds.
double processorMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Opens fresh streams on each call, so every loop reads from the first line, and opens them before
// the clocks start. Output still buffered in the stream when the loop returns is written by its
// destructor, outside the measured time.
template <typename Loop>
Timing runOnce(const std::string& file, Loop loop) {
  std::ifstream in(file);
  std::ofstream out("/dev/null");
  const double processorStart = processorMicroseconds();
  const auto start = Clock::now();
  loop(in, out);
  // Braces evaluate left to right, so the clock is read before the processor time, the reverse of
  // the order at the start: the processor interval encloses the clock's.
  return {microsecondsSince(start), processorMicroseconds() - processorStart};
}

// The program itself: the batch written into a pipe to its standard input.
Timing runProgram(const std::string& program, const std::string& file) {
  int toChild[2];
  // Close-on-exec keeps the child from inheriting the pipe's write end. If it held one itself, its
  // standard input would never reach end of file. The copy that dup2 makes on standard input does
  // not carry the flag and stays open.
  if (pipe2(toChild, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::exit(1);
  }
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string check = "check";
  std::string jsonl = "--jsonl";
  // posix_spawn takes an array of mutable char pointers ended by a null one, so the words are held
  // in local strings that live until the child has been started.
  std::string programCopy = program;
  char* argv[] = {programCopy.data(), check.data(), jsonl.data(), nullptr};
  std::ifstream in(file, std::ios::binary);
  // The whole batch is read into memory before the clock starts, so reading the file is not
  // charged to the program.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &files, nullptr, argv, environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  // Leaves the child as the only reader, so that the parent cannot block for good on a full pipe
  // after the child has gone.
  close(toChild[0]);
  // A pipe takes only part of a large batch at a time, so each write continues where the last one
  // stopped. Writing everything before waiting cannot deadlock on the child's answers, because
  // they go to /dev/null and not back here.
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = write(toChild[1], bytes.data() + at, bytes.size() - at);
    if (n <= 0) {
      break;
    }
    at += static_cast<std::size_t>(n);
  }
  // Gives the child its end of file. This must come before wait4, or the child would wait for more
  // input while the parent waits for the child.
  close(toChild[1]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  // Taken after the child has ended, so the figure includes its start and exit as well as its
  // decisions.
  const double elapsed = microsecondsSince(start);
  posix_spawn_file_actions_destroy(&files);
  const auto micros = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  // User and system time together, to match what the process clock counts for the in-process
  // loops.
  return {elapsed, micros(usage.ru_utime) + micros(usage.ru_stime)};
}

// For example, 44,000 microseconds is 0.044 s, and 22,000 lines in that time make 500,000
// decisions per second.
double perSecond(double microseconds) { return static_cast<double>(batchLines) / (microseconds / 1e6); }

// Both vectors grow together, one entry a round, but their medians are taken separately and may
// come from different rounds.
struct Samples {
  std::vector<double> wall;
  std::vector<double> processor;
  void add(Timing t) {
    wall.push_back(t.wall);
    processor.push_back(t.processor);
  }
};

// Samples must not be empty, since median indexes into them. The ratio is the baseline's time over
// this one's, so above 1 means faster: 60 ms before against 20 ms now prints 3.00.
void report(const char* what, const Samples& samples, const Samples* baseline) {
  const double wall = median(samples.wall);
  const double processor = median(samples.processor);
  std::printf("%-34s %8.0f decisions/s (%6.1f ms)   processor time: %8.0f decisions/s (%6.1f ms)", what,
              perSecond(wall), wall / 1000, perSecond(processor), processor / 1000);
  if (baseline != nullptr) {
    std::printf("   %.2f / %.2f times the previous", median(baseline->wall) / wall,
                median(baseline->processor) / processor);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string file = batchFile();
  Samples previous;
  Samples now;
  Samples program;
  for (int round = 0; round < rounds; ++round) {
    previous.add(runOnce(file, previousLoop));
    now.add(runOnce(file, [](std::istream& in, std::ostream& out) {
      // Gathers whatever the command reports as errors; the bench does not print it.
      std::ostringstream err;
      ulmik::tools::checkMain({"--jsonl"}, in, out, err);
    }));
    if (argc > 1) {
      program.add(runProgram(argv[1], file));
    }
  }
  std::remove(file.c_str());
  std::printf("batch of %zu request lines, medians of %d interleaved rounds\n", batchLines, rounds);
  report("previous loop (flush per line)", previous, nullptr);
  report("check --jsonl loop", now, &previous);
  // Without a program path no samples were taken, and a median of none would read past an empty
  // vector.
  if (!program.wall.empty()) {
    report("ulmik-helperctl, piped, with start", program, nullptr);
  }
  return 0;
}
