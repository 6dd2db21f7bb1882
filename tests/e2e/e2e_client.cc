// A signed client for the end-to-end tests, for what the command-line tools
// cannot show:
//   e2e_client SOCKET pipeline RUNNING RELEASE
//       a run then a ping on one connection: the ping waits; another
//       connection's ping does not. The run's tool creates RUNNING once it
//       runs and waits for RELEASE, which this creates once the other
//       connection's ping is answered. Prints the order of the replies.
//   e2e_client SOCKET disconnect RUNNING
//       starts a run and exits once its tool has created RUNNING.
//   e2e_client SOCKET connect-exit
//       connects and exits before admission.
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "contract/helper_contract.h"

namespace {

using Clock = std::chrono::steady_clock;

using ulmik::contract::interfaceName;
using ulmik::contract::objectPath;
using ulmik::contract::pingMethod;
using ulmik::contract::runExecutableMethod;

sd_bus* open(const std::string& socket) {
  sd_bus* bus = nullptr;
  const std::string address = "unix:path=" + socket;
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_start(bus) < 0) {
    std::fprintf(stderr, "e2e_client: cannot connect to %s\n", socket.c_str());
    std::exit(2);
  }
  return bus;
}

sd_bus_message* runCall(sd_bus* bus, const char* verb, const char* number) {
  sd_bus_message* call = nullptr;
  sd_bus_message_new_method_call(bus, &call, nullptr, objectPath, interfaceName, runExecutableMethod);
  sd_bus_message_append(call, "s", "/usr/bin/cpuctl");
  sd_bus_message_append(call, "as", 2, verb, number);
  return call;
}

const Clock::time_point programStart = Clock::now();

double since() { return std::chrono::duration<double>(Clock::now() - programStart).count(); }

struct Timing {
  double at = -1;
};

int recordReply(sd_bus_message* /*reply*/, void* userdata, sd_bus_error* /*error*/) {
  static_cast<Timing*>(userdata)->at = since();
  return 1;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Waits (a bound, not a clock: a loaded machine may take long) until the
// file at `path` exists; false when it did not within a minute.
bool waitForFile(const std::string& path) {
  const auto giveUp = Clock::now() + std::chrono::seconds(60);
  while (!exists(path)) {
    if (Clock::now() >= giveUp) {
      return false;
    }
    ::usleep(20'000);
  }
  return true;
}

int pipeline(const std::string& socket, const std::string& running, const std::string& release) {
  sd_bus* first = open(socket);
  Timing runDone;
  Timing pingDone;
  sd_bus_message* run = runCall(first, "online", "1000");  // the stand-in runs until released
  sd_bus_call_async(first, nullptr, run, recordReply, &runDone, 120'000'000);
  sd_bus_call_method_async(first, nullptr, nullptr, objectPath, interfaceName, pingMethod, recordReply, &pingDone, "");
  sd_bus_flush(first);
  if (!waitForFile(running)) {
    std::printf("invalid set-up: the run's tool did not start\n");
    return 1;
  }
  // Meanwhile another connection is served, the run still holding the first.
  sd_bus* second = open(socket);
  const double otherStart = since();
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(second, nullptr, objectPath, interfaceName, pingMethod, &error, &reply, "");
  const double otherPing = since() - otherStart;
  const double otherDone = since();
  std::ofstream(release).put('\n');
  while (pingDone.at < 0 || runDone.at < 0) {
    if (sd_bus_process(first, nullptr) < 0) {
      break;
    }
    sd_bus_wait(first, 100'000);
  }
  std::printf("other_ping_ok=%d other_ping=%.2f other_done=%.2f run_done=%.2f ping_done=%.2f\n", r >= 0, otherPing,
              otherDone, runDone.at, pingDone.at);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(run);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(second);
  sd_bus_flush_close_unref(first);
  // The other connection is answered while the run still goes on (its
  // tool waits for the release, which came after that answer); the ping on
  // the busy connection only after the run has replied.
  return (r >= 0 && otherDone < runDone.at && pingDone.at >= runDone.at) ? 0 : 1;
}

int disconnect(const std::string& socket, const std::string& running) {
  sd_bus* bus = open(socket);
  sd_bus_message* run = runCall(bus, "online", "1001");  // the stand-in runs until this client has left
  sd_bus_send(bus, run, nullptr);
  sd_bus_flush(bus);
  if (!waitForFile(running)) {  // the request is being served
    std::printf("invalid set-up: the run's tool did not start\n");
    ::_exit(1);
  }
  ::_exit(0);
}

int connectExit(const std::string& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return 2;
  }
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[2] : "";
  if (mode == "pipeline" && argc == 5) {
    return pipeline(argv[1], argv[3], argv[4]);
  }
  if (mode == "disconnect" && argc == 4) {
    return disconnect(argv[1], argv[3]);
  }
  if (mode == "connect-exit" && argc == 3) {
    return connectExit(argv[1]);
  }
  std::fprintf(stderr, "usage: e2e_client SOCKET pipeline RUNNING RELEASE | disconnect RUNNING | connect-exit\n");
  return 2;
}
