// The runner's cost over a bare spawn, measured in the same run:
//   executeCommand on a trivial child against posix_spawn + waitpid of the
//   same child, as medians and their ratio; and the peak memory of
//   capturing 64 MiB against the bytes captured.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "runner/execute_command.h"

namespace {

using ulmik::bench::median;
using ulmik::bench::medianMicroseconds;
using ulmik::bench::spawnQuietly;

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
      runner.push_back(medianMicroseconds(1, [&] { ulmik::runner::executeCommand(argv[0], arguments, std::nullopt); }));
      bare.push_back(medianMicroseconds(1, [&] { spawnQuietly(argv); }));
    }
    const double r = median(runner);
    const double b = median(bare);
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
