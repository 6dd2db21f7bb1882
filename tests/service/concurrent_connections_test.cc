// Many clients at once through the real listener, connections and exported
// object (admission is replaced by a delegate that admits everyone): every
// call gets its right reply. Run under ThreadSanitizer by the test command.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "contract/helper_contract.h"
#include "platform/ipc/listener.h"
#include "service/helper_protocol.h"

namespace ulmik::service {
namespace {

// Stands in for admission so the test needs no signed client. The interface is set before
// `resume()`, so the exported object is already in place once the connection starts serving.
class AdmitEveryone final : public ipc::ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(ipc::Connection& connection) override {
    connection.setExportedInterface(makeHelperInterface());
    connection.resume();
    return true;
  }
};

struct Reply {
  bool ok = false;
  std::int64_t status = 0;
  std::string error;
};

// A null `path` makes an empty call such as ping, whose reply values are not read. Each step runs
// only while `r` is not negative, so the first failure skips the rest and `ok` means that sending,
// answering and reading all succeeded.
Reply call(sd_bus* bus, const char* method, const char* path, const std::vector<const char*>& arguments) {
  sd_bus_message* request = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error{};
  Reply result;
  int r = sd_bus_message_new_method_call(bus, &request, nullptr, contract::objectPath, contract::interfaceName, method);
  if (r >= 0 && path != nullptr) {
    r = sd_bus_message_append(request, "s", path);
    r = r < 0 ? r : sd_bus_message_open_container(request, 'a', "s");
    for (const char* a : arguments) {
      r = r < 0 ? r : sd_bus_message_append_basic(request, 's', a);
    }
    r = r < 0 ? r : sd_bus_message_close_container(request);
  }
  // The timeout is in microseconds, so 30'000'000 gives a call 30 seconds.
  r = r < 0 ? r : sd_bus_call(bus, request, 30'000'000, &error, &reply);
  if (r >= 0 && path != nullptr) {
    const void* out = nullptr;
    const void* err = nullptr;
    std::size_t outSize = 0;
    std::size_t errSize = 0;
    // Values come out of a message in order: the output array has to be read, though it is not
    // used, to reach the error array behind it.
    r = sd_bus_message_read(reply, "x", &result.status);
    r = r < 0 ? r : sd_bus_message_read_array(reply, 'y', &out, &outSize);
    r = r < 0 ? r : sd_bus_message_read_array(reply, 'y', &err, &errSize);
    if (r >= 0) {
      // The array pointer refers to memory inside `reply`, so the bytes are copied before the
      // message is released below.
      result.error.assign(static_cast<const char*>(err), errSize);
    }
  }
  result.ok = r >= 0;
  sd_bus_message_unref(reply);
  sd_bus_message_unref(request);
  sd_bus_error_free(&error);
  return result;
}

TEST(ConcurrentConnections, EveryCallOfEveryClientGetsItsReply) {
  const std::string socket = std::filesystem::temp_directory_path() / ("ulmik-test-" + std::to_string(::getpid()));
  // The detached thread goes on using the listener and its delegate after the test body returns,
  // so both must outlive it. Being static also lets the lambda use `listener` without a capture.
  static AdmitEveryone delegate;
  static ipc::Listener* listener = nullptr;
  listener = new ipc::Listener(socket);       // NOLINT: lives as long as the process, like the daemon's
  std::filesystem::remove(socket + ".lock");  // its lock stays held through the open descriptor
  listener->setDelegate(&delegate);
  listener->resume();
  std::thread([] { listener->run(); }).detach();

  constexpr int clients = 16;
  constexpr int callsPerClient = 30;
  std::atomic<int> correct{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    // `c` is captured by value because the loop changes it while threads run; the rest is shared
    // by reference and lives until the joins.
    threads.emplace_back([&, c] {
      sd_bus* bus = nullptr;
      const std::string address = "unix:path=" + socket;
      if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_start(bus) < 0) {
        return;
      }
      for (int i = 0; i < callsPerClient; ++i) {
        // Clients start at different points of the cycle: client 0 begins with a ping, client 1
        // with the refused command, client 2 with the shell. Over 30 calls each client makes 10 of
        // each kind.
        switch ((c + i) % 3) {
          case 0:
            correct += call(bus, contract::pingMethod, nullptr, {}).ok ? 1 : 0;
            break;
          case 1: {
            const Reply r = call(bus, contract::runExecutableMethod, "/usr/bin/cpuctl", {"offline", "1024"});
            correct += (r.ok && r.status == -1 && r.error == contract::policyDeniedMarker) ? 1 : 0;
            break;
          }
          default: {
            // A real child: the shell runs, the chained tool is not installed here.
            const Reply r = call(bus, contract::runExecutableMethod, "/bin/sh",
                                 {"-c", "/usr/bin/cpuctl list && /usr/bin/cpuctl list"});
            correct += (r.ok && r.status == 127) ? 1 : 0;
            break;
          }
        }
      }
      sd_bus_flush_close_unref(bus);
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // A client that cannot connect adds nothing, so the total of 16 * 30 = 480 also proves that
  // every client got through.
  EXPECT_EQ(correct.load(), clients * callsPerClient);
  std::filesystem::remove(socket);
}

}  // namespace
}  // namespace ulmik::service
