// End to end, in one run: a signed client's request for a trivial tool
// through the helper (one connection, already admitted), against a bare
// posix_spawn of the same program in the environment the helper gives its
// tools, and against `sudo -n` of it; and, where the helper asks polkit,
// the authority's answer alone (CheckAuthorization on a kept connection),
// the share of a request that is polkitd's; and a Ping's round trip on the
// same connection, what the wire and the helper's dispatch cost alone.
// Then 16 clients in parallel, each on its own connection (one user's share of the
// helper's connections: all of them are this program's user), and the
// helper's threads and descriptors before and after.
//   e2e_bench SOCKET TOOL HELPER_PID
#include <dirent.h>
#include <sys/syscall.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "build/build_settings.h"
#include "contract/helper_contract.h"
#include "platform/polkit/authority_client.h"
#include "platform/process/unique_fd.h"
#include "runner/tool_environment.h"
#include "verbs/action_kind.h"

namespace {

using ulmik::bench::Clock;
using ulmik::bench::median;
using ulmik::bench::microsecondsSince;

sd_bus* connect(const std::string& socket) {
  sd_bus* bus = nullptr;
  const std::string address = "unix:path=" + socket;
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_start(bus) < 0) {
    std::fprintf(stderr, "e2e_bench: cannot connect\n");
    std::exit(2);
  }
  return bus;
}

bool request(sd_bus* bus, const std::string& tool) {
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  sd_bus_message* reply = nullptr;
  const int r =
      sd_bus_call_method(bus, nullptr, ulmik::contract::objectPath, ulmik::contract::interfaceName,
                         ulmik::contract::runExecutableMethod, &error, &reply, "sas", tool.c_str(), 1, "list");
  std::int64_t status = -1;
  const bool ok = r >= 0 && sd_bus_message_read(reply, "x", &status) >= 0 && status == 0;
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return ok;
}

bool ping(sd_bus* bus) {
  sd_bus_error error{};
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(bus, nullptr, ulmik::contract::objectPath, ulmik::contract::interfaceName,
                                   ulmik::contract::pingMethod, &error, &reply, "");
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return r >= 0;
}

int countEntries(const std::string& directory) {
  int count = 0;
  if (DIR* d = opendir(directory.c_str())) {
    while (const dirent* entry = readdir(d)) {
      count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(d);
  }
  return count;
}

}  // namespace

// What the helper's tools see (the helper clears its environment to this).
std::vector<std::string> toolEnvironment() {
  std::vector<std::string> words;
  for (const auto& [name, value] : ulmik::runner::toolEnvironment) {
    words.push_back(std::string(name) + "=" + std::string(value));
  }
  return words;
}

// One check of this process for the action a read of the processors is.
bool askAuthority(const ulmik::polkit::AuthorityClient& authority, const ulmik::polkit::Subject& self) {
  const ulmik::polkit::Check check{
      ulmik::verbs::actionId(ulmik::build::helperIdentifier, ulmik::verbs::ActionKind::cpuRead), {}, 0};
  return authority.check(self, check, -1, std::chrono::seconds(10)) == ulmik::polkit::Verdict::authorized;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: e2e_bench SOCKET TOOL HELPER_PID\n");
    return 2;
  }
  const std::string socket = argv[1];
  const std::string tool = argv[2];
  const std::string helper = std::string("/proc/") + argv[3];
  const int threadsBefore = countEntries(helper + "/task");
  const int descriptorsBefore = countEntries(helper + "/fd");

  constexpr int rounds = 300;
  sd_bus* bus = connect(socket);
  std::vector<double> viaHelper;
  std::vector<double> bare;
  std::vector<double> sudo;
  std::vector<double> authorityAlone;
  std::vector<double> pings;
  bool allOk = true;
  const ulmik::polkit::AuthorityClient authority;
  const ulmik::process::UniqueFd self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0U)));
  const ulmik::polkit::Subject subject{::getpid(), ulmik::polkit::processStartTime(::getpid(), self.get()).value_or(0),
                                       ::getuid()};
  const std::vector<std::string> bareArgv = {tool, "list"};
  const std::vector<std::string> sudoArgv = {"/usr/bin/sudo", "-n", tool, "list"};
  for (int i = 0; i < rounds; ++i) {  // interleaved, so that noise hits all alike
    auto start = Clock::now();
    allOk = request(bus, tool) && allOk;
    viaHelper.push_back(microsecondsSince(start));
    start = Clock::now();
    ulmik::bench::spawnQuietly(bareArgv, toolEnvironment());
    bare.push_back(microsecondsSince(start));
    if constexpr (ulmik::build::authorizeByPolkit) {
      start = Clock::now();
      allOk = askAuthority(authority, subject) && allOk;
      authorityAlone.push_back(microsecondsSince(start));
    }
    start = Clock::now();
    allOk = ping(bus) && allOk;
    pings.push_back(microsecondsSince(start));
    start = Clock::now();
    ulmik::bench::spawnQuietly(sudoArgv);
    sudo.push_back(microsecondsSince(start));
  }
  sd_bus_flush_close_unref(bus);
  const double h = median(viaHelper);
  const double b = median(bare);
  const double s = median(sudo);
  std::printf("%-34s %12s %10s\n", "one request, median", "us", "ratio");
  std::printf("%-34s %12.1f %10.3f\n", "bare posix_spawn + waitpid", b, 1.0);
  std::printf("%-34s %12.1f %10.3f\n", "through the helper", h, h / b);
  std::printf("%-34s %12.1f %10.3f\n", "sudo -n", s, s / b);
  if (!authorityAlone.empty()) {
    const double a = median(authorityAlone);
    std::printf("%-34s %12.1f %10.3f\n", "polkit's answer alone", a, a / b);
    std::printf("%-34s %12.1f %10.3f\n", "through the helper less polkit's", h - a, (h - a) / b);
  }
  std::printf("%-34s %12.1f %10.3f\n", "a ping's round trip", median(pings), median(pings) / b);
  std::printf("sudo -n / helper: %.2f times slower%s\n", s / h, allOk ? "" : "  (SOME REQUESTS FAILED)");

  // Throughput with 1 and with 16 clients in parallel: 16 connections is
  // one user's share, and the helper closes a connection over it at once.
  // Each round begins once the connections of the one before have ended.
  constexpr int userShare = 16;
  for (const int clients : {1, userShare}) {
    constexpr int perClient = 40;
    for (int i = 0; i < 100 && countEntries(helper + "/task") > threadsBefore; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::atomic<int> done{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        sd_bus* own = connect(socket);
        for (int i = 0; i < perClient; ++i) {
          done += request(own, tool) ? 1 : 0;
        }
        sd_bus_flush_close_unref(own);
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    const double seconds = microsecondsSince(start) / 1e6;
    std::printf("%2d client(s): %5d of %5d requests in %.2f s = %.0f requests/s\n", clients, done.load(),
                clients * perClient, seconds, done / seconds);
  }
  std::printf("(%d in parallel, not more: one user may hold %d connections at once)\n", userShare, userShare);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::printf("helper threads %d -> %d, descriptors %d -> %d\n", threadsBefore, countEntries(helper + "/task"),
              descriptorsBefore, countEntries(helper + "/fd"));
  return 0;
}
