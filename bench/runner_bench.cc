// The runner's cost over a bare spawn, measured in the same run:
//   executeCommand on a trivial child against posix_spawn + waitpid of the
//   same child, as medians and their ratio; and the peak memory of
//   capturing 64 MiB against the bytes captured.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "runner/execute_command.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

using Clock = std::chrono::steady_clock;

double medianMicroseconds(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

template <typename Body>
double measure(int rounds, Body body) {
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    body();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return medianMicroseconds(samples);
}

void bareSpawn(const std::vector<std::string>& argv) {
  std::vector<char*> raw;
  for (const auto& a : argv) {
    raw.push_back(const_cast<char*>(a.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  }
  raw.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, raw[0], &files, nullptr, raw.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&files);
}

long peakKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

}  // namespace

int main() {
  constexpr int rounds = 400;
  const std::vector<std::pair<const char*, std::vector<std::string>>> children = {
      {"/bin/true", {"/bin/true"}},
      {"1 KiB writer", {"/usr/bin/head", "-c", "1024", "/dev/zero"}},
  };
  std::printf("%-14s %14s %14s %8s\n", "child", "runner (us)", "bare (us)", "ratio");
  for (const auto& [name, argv] : children) {
    const std::vector<std::string> arguments(argv.begin() + 1, argv.end());
    // Interleave the two so that machine noise hits both alike.
    std::vector<double> runner;
    std::vector<double> bare;
    for (int i = 0; i < rounds; ++i) {
      runner.push_back(measure(1, [&] { ulmik::runner::executeCommand(argv[0], arguments, std::nullopt); }));
      bare.push_back(measure(1, [&] { bareSpawn(argv); }));
    }
    const double r = medianMicroseconds(runner);
    const double b = medianMicroseconds(bare);
    std::printf("%-14s %14.1f %14.1f %8.3f\n", name, r, b, r / b);
  }

  // Peak memory while capturing 64 MiB, measured from a reset high-water mark.
  constexpr std::size_t captured = 64U << 20U;
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = peakKilobytes();
  const auto outcome = ulmik::runner::executeCommand(
      "/usr/bin/head", std::vector<std::string>{"-c", std::to_string(captured), "/dev/zero"}, std::nullopt);
  const long after = peakKilobytes();
  const auto* finished = std::get_if<ulmik::runner::Finished>(&outcome);
  const double ratio = static_cast<double>(after - before) * 1024.0 / static_cast<double>(captured);
  std::printf("capture of %zu MiB: %s, peak memory growth %.1f MiB = %.3f x the captured bytes\n", captured >> 20U,
              finished != nullptr && finished->output.size() == captured ? "complete" : "INCOMPLETE",
              static_cast<double>(after - before) / 1024.0, ratio);
  return 0;
}
