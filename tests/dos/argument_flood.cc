// The helper's processor time for requests of many arguments: each request
// carries N empty words for cpuctl (refused by the policy; decoding them is
// the cost, and it comes before the policy), on a connection of its own,
// sent through the client library in-process by this signed setgid
// program. The time is the helper's own (its process CPU clock, all of its
// threads, also those that ended), read once the helper is idle again: its
// thread count back where it was before the request, so the words' release
// after the reply is counted too.
//   argument_flood SOCKET HELPER_PID SIZExROUNDS...
// First five requests without arguments give the fixed cost of a request
// (admission, the connection's thread, the reply); then the rounds of all
// sizes are interleaved, so that a slower phase of the machine touches each
// size alike. Prints a table: for each size the least and the median
// processor time of a request, the least per argument, and the least less
// the fixed cost per argument, each with its ratio to the first size's.
#include <dirent.h>
#include <time.h>
#include <ulmik/client.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

[[noreturn]] void invalidSetUp(const std::string& why) {
  std::printf("invalid set-up: %s\n", why.c_str());
  std::exit(2);
}

// The helper's threads; -1 once it is gone.
int threadsOf(pid_t pid) {
  const std::string directory = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = ::opendir(directory.c_str());
  if (tasks == nullptr) {
    return -1;
  }
  int count = 0;
  while (const dirent* entry = ::readdir(tasks)) {
    count += entry->d_name[0] != '.' ? 1 : 0;
  }
  ::closedir(tasks);
  return count;
}

// The helper's processor time so far, all its threads, in microseconds.
double processorMicroseconds(clockid_t clock) {
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) {
    invalidSetUp("cannot read the helper's processor clock");
  }
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Until the helper has no thread more than when it was idle: the
// connection's thread has finished with the request and ended.
bool settled(pid_t pid, int idleThreads) {
  const auto giveUp = std::chrono::steady_clock::now() + 300s;
  for (int threads = threadsOf(pid); threads < 0 || threads > idleThreads; threads = threadsOf(pid)) {
    if (threads < 0) {
      std::printf("the helper is gone\n");
      std::exit(1);
    }
    if (std::chrono::steady_clock::now() > giveUp) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Measure {
  std::size_t arguments = 0;
  int rounds = 0;
  std::vector<double> microseconds;
};

// One request of `count` empty words; the helper's processor time for it.
double requestCost(const std::string& socket, pid_t helper, clockid_t clock, int idleThreads, std::size_t count) {
  const std::vector<std::string> words(count);
  const double before = processorMicroseconds(clock);
  ulmik::Result<ulmik::Connection> connection = ulmik::Connection::open(socket);
  if (!connection) {
    invalidSetUp("cannot connect: " + connection.error().message);
  }
  const ulmik::Result<ulmik::Reply> reply = std::move(*connection).run("/usr/bin/cpuctl", words);
  if (!reply) {
    std::printf("no reply to %zu arguments: %s\n", count, reply.error().message.c_str());
    std::exit(1);
  }
  // Refused: a run of a tool would add the tool's start to the figure.
  if (reply->marker != ULMIK_MARKER_POLICY_DENIED) {
    invalidSetUp("the request of " + std::to_string(count) + " arguments was not refused: " + reply->explanation());
  }
  if (!settled(helper, idleThreads)) {
    std::printf("the helper kept a thread for 300 s after the connection of %zu arguments closed\n", count);
    std::exit(1);
  }
  return processorMicroseconds(clock) - before;
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double least(const std::vector<double>& samples) { return *std::min_element(samples.begin(), samples.end()); }

// "-" where there is nothing to compare with: the first size's words cost
// nothing measurable beyond the fixed cost.
std::string ratioText(double value, double base) {
  if (base <= 0) {
    return "-";
  }
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.2f", value / base);
  return text.data();
}

}  // namespace

// LeakSanitizer's check at exit cannot stop the world in a setgid process
// (it is not dumpable), and the environment that could turn it off is not
// readable there: a sanitizer build turns it off here. This sender's
// memory is not what its row measures.
extern "C" int __lsan_is_turned_off() { return 1; }

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: argument_flood SOCKET HELPER_PID SIZExROUNDS...\n");
    return 2;
  }
  const std::string socket = argv[1];
  const auto helper = static_cast<pid_t>(std::strtol(argv[2], nullptr, 10));
  std::vector<Measure> measures = {{0, 5, {}}};
  for (int i = 3; i < argc; ++i) {
    char* rest = nullptr;
    const unsigned long long size = std::strtoull(argv[i], &rest, 10);
    const long rounds = *rest == 'x' ? std::strtol(rest + 1, &rest, 10) : 0;
    if (size == 0 || rounds <= 0 || *rest != '\0') {
      std::fprintf(stderr, "argument_flood: %s is not SIZExROUNDS\n", argv[i]);
      return 2;
    }
    measures.push_back({static_cast<std::size_t>(size), static_cast<int>(rounds), {}});
  }
  clockid_t clock{};
  if (::clock_getcpuclockid(helper, &clock) != 0) {
    invalidSetUp("no processor clock for pid " + std::to_string(helper));
  }
  const int idleThreads = threadsOf(helper);
  if (idleThreads < 0) {
    invalidSetUp("no helper with pid " + std::to_string(helper));
  }

  for (int round = 0; std::ranges::any_of(measures, [&](const Measure& m) { return round < m.rounds; }); ++round) {
    for (Measure& m : measures) {
      if (round < m.rounds) {
        m.microseconds.push_back(requestCost(socket, helper, clock, idleThreads, m.arguments));
      }
    }
  }

  // Per argument: the least time of a request over its words; and beyond
  // the fixed cost, what the words alone cost. Each with its ratio to the
  // first size's.
  const double fixed = least(measures.front().microseconds);
  std::printf("%9s %11s %11s %15s %6s %16s %6s\n", "arguments", "least_us", "median_us", "per_argument_ns", "ratio",
              "beyond_fixed_ns", "ratio");
  std::printf("%9d %11.0f %11.0f %15s %6s %16s %6s\n", 0, fixed, median(measures.front().microseconds), "-", "-", "-",
              "-");
  double firstPerArgument = 0;
  double firstBeyondFixed = 0;
  for (std::size_t i = 1; i < measures.size(); ++i) {
    const Measure& m = measures[i];
    const auto count = static_cast<double>(m.arguments);
    const double perArgument = least(m.microseconds) * 1e3 / count;
    const double beyondFixed = (least(m.microseconds) - fixed) * 1e3 / count;
    if (i == 1) {
      firstPerArgument = perArgument;
      firstBeyondFixed = beyondFixed;
    }
    std::printf("%9zu %11.0f %11.0f %15.1f %6.2f %16.1f %6s\n", m.arguments, least(m.microseconds),
                median(m.microseconds), perArgument, perArgument / firstPerArgument, beyondFixed,
                ratioText(beyondFixed, firstBeyondFixed).c_str());
  }
  return 0;
}
