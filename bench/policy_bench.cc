// Time per policy decision for typical requests of every verb, and for an
// option tail of growing length (the cost must stay linear in it); and what
// the same decision costs when its reason is asked for too (check
// --explain), which the verdict path never pays.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "policy/command_policy.h"

namespace {

// Registers three families of benchmarks with the library, whose generated main runs them. The
// first two walk the same table of requests, one benchmark per entry, and differ only in asking
// for the verdict or for its explanation, so rows with the same label can be compared directly.
// The third builds its own argument list in growing sizes and has the library fit the times to a
// straight line. Requests are prepared outside the timed loops, so only the policy call is
// measured.
struct Request {
  const char* name;
  std::string path;
  std::vector<std::string> arguments;
};

const std::vector<Request>& typicalRequests() {
  // Built on first use, which comes during registration, before main runs; a global in its place
  // would depend on initialization order. The benchmarks keep references into it, so it must not
  // change afterwards.
  static const std::vector<Request> requests = {
      {"cpuctl_list", "/usr/bin/cpuctl", {"list"}},
      {"cpuctl_offline", "/usr/bin/cpuctl", {"offline", "3"}},
      {"shell_chain", "/bin/sh", {"-c", "/usr/bin/cpuctl offline 2 && /usr/bin/cpuctl offline 3"}},
      {"eraseDisk", "/usr/sbin/diskutil", {"eraseDisk", "-noEFI", "JHFS+", "Untitled", "GPT", "disk2"}},
      {"partitionDisk",
       "/usr/sbin/diskutil",
       {"partitionDisk", "disk2", "2", "GPT", "JHFS+", "A", "50%", "Free Space", "free", "R"}},
      {"addPartition", "/usr/sbin/diskutil", {"addPartition", "disk2s2", "APFS", "Data", "20G"}},
      {"splitPartition", "/usr/sbin/diskutil", {"splitPartition", "disk2s2", "1", "JHFS+", "A", "10G"}},
      {"mergePartitions", "/usr/sbin/diskutil", {"mergePartitions", "force", "JHFS+", "M", "disk2s2", "disk2s4"}},
      {"eraseVolume", "/usr/sbin/diskutil", {"eraseVolume", "APFS", "Data", "disk3s2"}},
      {"resizeVolume", "/usr/sbin/diskutil", {"resizeVolume", "disk3s2", "50G", "JHFS+", "Extra", "20G"}},
      {"repairVolume", "/usr/sbin/diskutil", {"repairVolume", "/Volumes/Data"}},
      {"verifyDisk", "/usr/sbin/diskutil", {"verifyDisk", "disk2"}},
      {"resetUserPermissions", "/usr/sbin/diskutil", {"resetUserPermissions", "/", "501"}},
      {"apfs_addVolume",
       "/usr/sbin/diskutil",
       {"apfs", "addVolume", "disk3", "APFS", "Data", "-role", "S", "-stdinpassphrase"}},
      {"apfs_deleteContainer", "/usr/sbin/diskutil", {"apfs", "deleteContainer", "disk3", "JHFS+", "Old", "0"}},
      {"apfs_unlockVolume",
       "/usr/sbin/diskutil",
       {"apfs", "unlockVolume", "disk3s2", "-user", "disk", "-stdinpassphrase"}},
      {"apfs_setPassphraseHint",
       "/usr/sbin/diskutil",
       {"apfs", "setPassphraseHint", "disk3s2", "-user", "123e4567-e89b-12d3-a456-426614174000", "-hint", "h"}},
      {"apfs_changeVolumeRole", "/usr/sbin/diskutil", {"apfs", "changeVolumeRole", "disk3s2", "clear"}},
      {"refused_path", "/usr/bin/env", {"list"}},
      {"non_ascii_name", "/usr/sbin/diskutil", {"eraseVolume", "APFS", "Donn\u00E9es", "disk3s2"}},
  };
  return requests;
}

void BM_TypicalRequest(benchmark::State& state) {
  // The benchmark's argument is an index into the table, supplied by typicalRequestIndexes.
  const Request& request = typicalRequests()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(request.name);
  for (auto _ : state) {
    // Keeps the compiler from dropping a call whose result is otherwise unused.
    benchmark::DoNotOptimize(ulmik::policy::isCommandAllowed(request.path, request.arguments, "/"));
  }
}

// Adds one run per table entry, 0 to 19 for the present 20, so a new request is picked up by both
// families without further change.
void typicalRequestIndexes(benchmark::internal::Benchmark* b) {
  for (std::size_t i = 0; i < typicalRequests().size(); ++i) {
    b->Arg(static_cast<std::int64_t>(i));
  }
}

BENCHMARK(BM_TypicalRequest)->Apply(typicalRequestIndexes);

// Takes the same indexes as BM_TypicalRequest; the difference between two rows with one label is
// the cost of the explanation.
void BM_ExplainedRequest(benchmark::State& state) {
  const Request& request = typicalRequests()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(request.name);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ulmik::policy::explainCommand(request.path, request.arguments, "/"));
  }
}

BENCHMARK(BM_ExplainedRequest)->Apply(typicalRequestIndexes);

// "apfs addVolume ... -group disk3s1 -group disk3s1 ...": every value is a
// pattern match, so this is the costliest tail per argument.
void BM_OptionTail(benchmark::State& state) {
  std::vector<std::string> arguments = {"apfs", "addVolume", "disk3", "APFS", "Data"};
  // Five words come first and options are added in pairs, so the list ends one above an even
  // target: for 10 it grows 5, 7, 9, 11.
  while (arguments.size() < static_cast<std::size_t>(state.range(0))) {
    arguments.emplace_back("-group");
    arguments.emplace_back("disk3s1");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(ulmik::policy::isCommandAllowed("/usr/sbin/diskutil", arguments, "/"));
  }
  // Gives the library the size to fit against. It is the requested length, one less than the real
  // one, which hardly matters at the larger sizes.
  state.SetComplexityN(state.range(0));
}

// Runs lengths 10, 100, 1,000 and 10,000. The linear fit is reported with its error, and growth
// faster than linear shows as a poor fit, not as a failed run.
BENCHMARK(BM_OptionTail)->RangeMultiplier(10)->Range(10, 10000)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
