// helper_panel: a GUI-style program (an event loop and a panel drawn as
// text lines; no toolkit needed) that calls the helper with
// ulmik::HelperClient, through the installed setgid client. The panel
// itself never holds the client group: a toolkit reads saved ids and loads
// modules named by the environment, so it checks that at start.
//
//   helper_panel [--client PATH]     (PATH: ulmik-helper-client, default the installed one)
//
// Each button press runs on a worker thread, so the loop stays free; the
// result comes back to the loop as an event and is drawn there, in the
// order the answers arrive.
#include <grp.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <ulmik/client.hpp>
#include <vector>

namespace {

// The loop's queue: events from the buttons and from the workers.
class EventQueue {
 public:
  void post(std::function<void()> event) {
    const std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    ready_.notify_one();
  }
  std::function<void()> next() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !events_.empty(); });
    std::function<void()> event = std::move(events_.front());
    events_.pop_front();
    return event;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> events_;
};

// True when any of this process's group ids is the client group.
bool holdsClientGroup() {
  const group* client = ::getgrnam("ulmik-client");
  if (client == nullptr) {
    return false;
  }
  gid_t real = 0;
  gid_t effective = 0;
  gid_t saved = 0;
  ::getresgid(&real, &effective, &saved);
  std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
  groups.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
  groups.insert(groups.end(), {real, effective, saved});
  for (const gid_t gid : groups) {
    if (gid == client->gr_gid) {
      return true;
    }
  }
  return false;
}

void draw(const std::string& button, const ulmik::Result<ulmik::Reply>& reply) {
  if (!reply) {
    std::cout << "[" << button << "] no reply: " << reply.error().message << "\n";
  } else if (reply->failed()) {
    std::cout << "[" << button << "] refused: " << reply->explanation() << "\n";
  } else {
    std::cout << "[" << button << "] status " << reply->status << ": " << reply->standardOutput;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string client;
  if (argc == 3 && std::string(argv[1]) == "--client") {
    client = argv[2];
  } else if (argc != 1) {
    std::cerr << "usage: helper_panel [--client PATH]\n";
    return 2;
  }
  if (holdsClientGroup()) {
    std::cerr << "helper_panel: runs with the client group; it must not (install it without setgid)\n";
    return 1;
  }
  std::cout << "[panel] holds the client group: no\n";

  const ulmik::HelperClient helper(client);
  EventQueue loop;
  std::vector<std::thread> workers;
  int pending = 0;
  bool failed = false;

  // A button runs its call on a worker; the answer is drawn by the loop.
  const auto press = [&](std::string button, std::function<ulmik::Result<ulmik::Reply>()> call) {
    ++pending;
    workers.emplace_back([&loop, &pending, &failed, button = std::move(button), call = std::move(call)] {
      auto reply = std::make_shared<ulmik::Result<ulmik::Reply>>(call());
      loop.post([&pending, &failed, button, reply] {
        draw(button, *reply);
        failed = failed || !*reply;
        --pending;
      });
    });
  };

  loop.post([&] {
    const auto answered = helper.ping();
    std::cout << "[ping] " << (answered ? "the helper answers" : "no answer: " + answered.error().message) << "\n";
    if (!answered) {
      failed = true;
      return;
    }
    press("cpuctl list", [&helper] { return helper.run("/usr/bin/cpuctl", {"list"}); });
  });
  loop.post([&] {
    // A passphrase belongs on standard input; on the command line the
    // policy refuses it.
    press("unlock", [&helper] {
      return helper.run("/usr/sbin/diskutil", {"apfs", "unlockVolume", "disk3s2", "-passphrase", "secret"});
    });
  });

  do {
    loop.next()();
  } while (pending > 0);
  for (std::thread& worker : workers) {
    worker.join();
  }
  return failed ? 1 : 0;
}
