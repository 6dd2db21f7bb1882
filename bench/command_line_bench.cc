// Times whole commands as a shell runs them: each started with posix_spawn
// (its streams on /dev/null), waited for with wait4, by the monotonic
// clock, and its processor time (the command's and its waited-for
// children's, from wait4) beside. The commands take turns, round by round,
// so that a change in the machine's load falls on all of them alike; one
// round first is not counted (caches). Each run must exit 0: a failing
// command is no measure of a working one.
//   command_line_bench ROUNDS BASELINE NAME COMMAND... [:: NAME COMMAND...]...
// prints, for each NAME, the medians of the clock and of processor time in
// microseconds and both as ratios to those of the command named BASELINE.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"

namespace {

struct Command {
  std::string name;
  std::vector<std::string> argv;
  std::vector<double> wall;
  std::vector<double> cpu;
};

double microseconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_usec);
}

// Owns the file actions of a spawn.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

// One run; false (after saying why) when it could not start or did not exit 0.
bool runOnce(Command& command, bool counted) {
  std::vector<char*> argv;
  for (std::string& word : command.argv) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  FileActions files;
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (posix_spawn_file_actions_addopen(files.get(), fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0) !=
        0) {
      std::cerr << "command_line_bench: cannot set up the streams\n";
      return false;
    }
  }
  const auto start = ulmik::bench::Clock::now();
  pid_t pid = -1;
  if (const int error = posix_spawn(&pid, argv[0], files.get(), nullptr, argv.data(), environ); error != 0) {
    std::cerr << "command_line_bench: cannot start " << argv[0] << ": " << std::strerror(error) << "\n";
    return false;
  }
  int status = 0;
  rusage usage{};
  pid_t waited = -1;
  do {
    waited = ::wait4(pid, &status, 0, &usage);
  } while (waited < 0 && errno == EINTR);
  const double wall = ulmik::bench::microsecondsSince(start);
  if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << "command_line_bench: " << command.name << " did not exit 0 (wait status " << status << ")\n";
    return false;
  }
  if (counted) {
    command.wall.push_back(wall);
    command.cpu.push_back(microseconds(usage.ru_utime) + microseconds(usage.ru_stime));
  }
  return true;
}

// The commands of the words after ROUNDS and BASELINE: NAME COMMAND...
// groups apart by "::".
std::vector<Command> commandsOf(std::span<char* const> words) {
  std::vector<Command> commands;
  bool named = false;
  for (const std::string_view word : words) {
    if (word == "::") {
      named = false;
    } else if (!named) {
      commands.push_back(Command{std::string(word), {}, {}, {}});
      named = true;
    } else {
      commands.back().argv.emplace_back(word);
    }
  }
  return commands;
}

// Fixed widths: bench/report reads the columns from the end of each line.
bool printTable(const std::vector<Command>& commands, const Command& base, int rounds) {
  const double baseWall = ulmik::bench::median(base.wall);
  const double baseCpu = ulmik::bench::median(base.cpu);
  std::cout << std::left << std::setw(28) << "command" << std::right << std::setw(13) << "clock us" << std::setw(11)
            << "ratio" << std::setw(13) << "cpu us" << std::setw(11) << "ratio" << '\n';
  for (const Command& command : commands) {
    const double wall = ulmik::bench::median(command.wall);
    const double cpu = ulmik::bench::median(command.cpu);
    std::cout << std::left << std::setw(28) << command.name << std::right << std::fixed << std::setprecision(0)
              << std::setw(13) << wall << std::setprecision(3) << std::setw(11) << wall / baseWall
              << std::setprecision(0) << std::setw(13) << cpu << std::setprecision(3) << std::setw(11) << cpu / baseCpu
              << '\n';
  }
  std::cout << "(medians of " << rounds << " interleaved rounds; ratios to " << base.name << ")\n";
  std::cout.flush();
  return static_cast<bool>(std::cout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<char* const> words(argv, static_cast<std::size_t>(argc));
  if (words.size() < 5) {
    std::cerr << "usage: command_line_bench ROUNDS BASELINE NAME COMMAND... [:: NAME COMMAND...]...\n";
    return 2;
  }
  int rounds = 0;
  const std::string_view roundsWord = words[1];
  if (std::from_chars(roundsWord.data(), roundsWord.data() + roundsWord.size(), rounds).ptr !=
      roundsWord.data() + roundsWord.size()) {
    rounds = 0;
  }
  const std::string_view baseline = words[2];
  std::vector<Command> commands = commandsOf(words.subspan(3));
  const auto base =
      std::find_if(commands.begin(), commands.end(), [&](const Command& c) { return c.name == baseline; });
  if (rounds < 1 || base == commands.end() ||
      std::any_of(commands.begin(), commands.end(), [](const Command& c) { return c.argv.empty(); })) {
    std::cerr << "command_line_bench: needs ROUNDS >= 1, a BASELINE among the names, a command for each\n";
    return 2;
  }
  for (int round = 0; round <= rounds; ++round) {
    for (Command& command : commands) {
      if (!runOnce(command, round > 0)) {
        return 1;
      }
    }
  }
  return printTable(commands, *base, rounds) ? 0 : 1;
}
