// What the bench programs share: medians of timed rounds, and a child
// started and waited for with its output discarded (the bare baseline).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace ulmik::bench {

using Clock = std::chrono::steady_clock;

inline double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

inline double microsecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The median time of `rounds` calls of `body`, in microseconds.
template <typename Body>
double medianMicroseconds(int rounds, Body body) {
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    body();
    samples.push_back(microsecondsSince(start));
  }
  return median(samples);
}

// posix_spawn (searching PATH for a bare name) and waitpid, stdout to /dev/null.
// ARGV with its output to /dev/null, in ENVIRONMENT ("NAME=value" words)
// or, without one, in this process's.
inline void spawnQuietly(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {}) {
  std::vector<char*> raw;
  for (const auto& a : argv) {
    raw.push_back(const_cast<char*>(a.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  }
  raw.push_back(nullptr);
  std::vector<char*> env;
  for (const auto& e : environment) {
    env.push_back(const_cast<char*>(e.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  }
  env.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, raw[0], &files, nullptr, raw.data(), environment.empty() ? environ : env.data()) == 0) {
    waitpid(pid, nullptr, 0);
  }
  posix_spawn_file_actions_destroy(&files);
}

}  // namespace ulmik::bench
