#include "platform/polkit/authority_client.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string_view>

namespace ulmik::polkit {
namespace {

using Clock = std::chrono::steady_clock;

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;
struct MessageDeleter {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;
struct SlotDeleter {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotDeleter>;

// A bus connection, started; none when it cannot be had (no bus: the
// answer is at once, not after the limit).
BusPtr connect(const std::string& address) {
  sd_bus* raw = nullptr;
  if (address.empty()) {
    if (sd_bus_open_system(&raw) < 0) {
      return nullptr;
    }
    return BusPtr(raw);
  }
  if (sd_bus_new(&raw) < 0) {
    return nullptr;
  }
  BusPtr bus(raw);
  if (sd_bus_set_address(bus.get(), address.c_str()) < 0 || sd_bus_set_bus_client(bus.get(), 1) < 0 ||
      sd_bus_start(bus.get()) < 0) {
    return nullptr;
  }
  return bus;
}

}  // namespace

// The started connection to the bus that checks take turns on: the
// daemon's clients all share it (copies of one AuthorityClient), so that a
// new client connection's first check finds a connection already made,
// and costs its one round trip.
//
// A connection goes back only after a check that ended with its answer:
// one that timed out, was cancelled or failed is closed, so that no late
// reply reaches the next check. A kept one that the bus closed meanwhile
// (a restarted bus) is found closed when taken, and a new one is made; so
// is one that anything was sent to while it was idle (any user may send it
// signals: they are not read, let alone drained, on a check's time). A
// check takes the connection for itself alone: a check that overlaps it
// connects anew, and its connection is closed after its answer when one
// is kept already.
//
// One connection is kept, not one for each check that might overlap:
// checks mostly come one after another; root's connections to the bus are
// shared with every other root service (256 per user by default); and the
// number of the helper's descriptors once its clients have left stays the
// same whatever they did.
class KeptConnection {
 public:
  explicit KeptConnection(std::string address) : address_(std::move(address)) {}
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  BusPtr take() {
    if (BusPtr bus = takeKept(); bus && idleAndOpen(bus.get())) {
      return bus;
    }
    return connect(address_);
  }

  void giveBack(BusPtr bus) {
    const std::lock_guard lock(mutex_);
    if (!kept_) {
      kept_ = std::move(bus);
    }
  }

 private:
  BusPtr takeKept() {
    const std::lock_guard lock(mutex_);
    return std::move(kept_);
  }

  // Nothing came on the socket since the last check, and what the bus
  // library itself still holds unread (NameAcquired, at most) is a few
  // small messages.
  static bool idleAndOpen(sd_bus* bus) {
    pollfd socket{sd_bus_get_fd(bus), POLLIN, 0};
    if (socket.fd < 0 || ::poll(&socket, 1, 0) != 0) {
      return false;
    }
    constexpr int fewMessages = 4;
    for (int i = 0; i < fewMessages; ++i) {
      const int r = sd_bus_process(bus, nullptr);
      if (r < 0) {
        return false;
      }
      if (r == 0) {
        return sd_bus_is_open(bus) > 0;
      }
    }
    return false;
  }

  std::string address_;
  std::mutex mutex_;
  BusPtr kept_;
};

namespace {

// Unique among this process's checks, and across restarts of it.
std::string newCancellationId() {
  static std::atomic<std::uint64_t> counter{0};
  return "ulmik-" + std::to_string(::getpid()) + "-" + std::to_string(Clock::now().time_since_epoch().count()) + "-" +
         std::to_string(++counter);
}

// The (sa{sv}) subject, as polkit reads a unix-process.
int appendSubject(sd_bus_message* m, const Subject& subject) {
  int r = sd_bus_message_open_container(m, 'r', "sa{sv}");
  r = r < 0 ? r : sd_bus_message_append(m, "s", "unix-process");
  r = r < 0 ? r
            : sd_bus_message_append(m, "a{sv}", 3, "pid", "u", static_cast<std::uint32_t>(subject.pid), "start-time",
                                    "t", subject.startTime, "uid", "i", static_cast<std::int32_t>(subject.uid));
  return r < 0 ? r : sd_bus_message_close_container(m);
}

int appendDetails(sd_bus_message* m, const Check& check) {
  int r = sd_bus_message_open_container(m, 'a', "{ss}");
  for (const auto& [key, value] : check.details) {
    r = r < 0 ? r : sd_bus_message_append(m, "{ss}", key.c_str(), value.c_str());
  }
  return r < 0 ? r : sd_bus_message_close_container(m);
}

MessagePtr checkMessage(sd_bus* bus, const Subject& subject, const Check& check, const std::string& cancellationId) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus, &raw, authorityName, authorityPath, authorityInterface,
                                     "CheckAuthorization") < 0) {
    return nullptr;
  }
  MessagePtr m(raw);
  int r = appendSubject(m.get(), subject);
  r = r < 0 ? r : sd_bus_message_append(m.get(), "s", check.actionId.c_str());
  r = r < 0 ? r : appendDetails(m.get(), check);
  r = r < 0 ? r : sd_bus_message_append(m.get(), "us", check.flags, cancellationId.c_str());
  return r < 0 ? nullptr : std::move(m);
}

// The (bba{ss}) result: authorized, challenge, and details, of which
// "polkit.dismissed" says the person dismissed the dialog.
Verdict readResult(sd_bus_message* reply) {
  if (sd_bus_message_is_method_error(reply, cancelledError) > 0) {
    return Verdict::dismissed;
  }
  if (sd_bus_message_is_method_error(reply, nullptr) > 0) {
    return Verdict::unavailable;
  }
  int authorized = 0;
  int challenge = 0;
  if (sd_bus_message_enter_container(reply, 'r', "bba{ss}") < 0 ||
      sd_bus_message_read(reply, "bb", &authorized, &challenge) < 0 ||
      sd_bus_message_enter_container(reply, 'a', "{ss}") < 0) {
    return Verdict::unavailable;
  }
  bool dismissed = false;
  const char* key = nullptr;
  const char* value = nullptr;
  int r = 0;
  while ((r = sd_bus_message_read(reply, "{ss}", &key, &value)) > 0) {
    dismissed = dismissed || (std::string_view(key) == "polkit.dismissed" && std::string_view(value) == "true");
  }
  if (r < 0) {
    return Verdict::unavailable;
  }
  if (authorized != 0) {
    return Verdict::authorized;
  }
  return dismissed ? Verdict::dismissed : challenge != 0 ? Verdict::challenge : Verdict::notAuthorized;
}

struct Pending {
  bool answered = false;
  Verdict verdict = Verdict::unavailable;
};

int onReply(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
  auto* pending = static_cast<Pending*>(userdata);
  pending->answered = true;
  pending->verdict = readResult(reply);
  return 0;
}

// The authority stops waiting for a person on its side too. Sent and
// flushed, not awaited: nothing is decided by its answer.
void cancel(sd_bus* bus, const std::string& cancellationId) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus, &raw, authorityName, authorityPath, authorityInterface,
                                     "CancelCheckAuthorization") < 0) {
    return;
  }
  const MessagePtr m(raw);
  if (sd_bus_message_append(m.get(), "s", cancellationId.c_str()) >= 0 &&
      sd_bus_message_set_expect_reply(m.get(), 0) >= 0 && sd_bus_send(bus, m.get(), nullptr) >= 0) {
    static_cast<void>(sd_bus_flush(bus));  // best effort: the check is given up either way
  }
}

// The watched peer hung up (or its socket failed).
bool hungUp(short revents) { return (revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0; }

bool hungUpNow(int fd) {
  pollfd watched{fd, POLLRDHUP, 0};
  return ::poll(&watched, 1, 0) > 0 && hungUp(watched.revents);
}

int waitMilliseconds(sd_bus* bus, Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  std::uint64_t busTimeout = UINT64_MAX;
  if (sd_bus_get_timeout(bus, &busTimeout) >= 0 && busTimeout != UINT64_MAX) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowUs =
        static_cast<std::uint64_t>(now.tv_sec) * 1000000U + static_cast<std::uint64_t>(now.tv_nsec) / 1000U;
    const auto busWait = static_cast<std::int64_t>(busTimeout > nowUs ? (busTimeout - nowUs + 999) / 1000 : 0);
    left = std::min<std::int64_t>(left, busWait);
  }
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT32_MAX));
}

// After a turn of the bus (`processed`: it handled a message), what ends
// the check unanswered, if anything; otherwise it has waited for the bus.
// The limit and the client are looked at on every turn: messages that keep
// coming (anyone may send this connection signals) must not hold a check
// past its limit, nor after its client has gone.
std::optional<Verdict> afterTurn(sd_bus* bus, bool processed, int watchedFd, Clock::time_point deadline) {
  if (Clock::now() >= deadline) {
    return Verdict::unavailable;
  }
  if (processed) {
    return watchedFd >= 0 && hungUpNow(watchedFd) ? std::optional(Verdict::clientGone) : std::nullopt;
  }
  const int busEvents = sd_bus_get_events(bus);
  if (busEvents < 0) {
    return Verdict::unavailable;
  }
  std::array<pollfd, 2> fds = {{{sd_bus_get_fd(bus), static_cast<short>(busEvents), 0}, {watchedFd, POLLRDHUP, 0}}};
  const nfds_t count = watchedFd >= 0 ? 2 : 1;
  if (::poll(fds.data(), count, waitMilliseconds(bus, deadline)) < 0 && errno != EINTR) {
    return Verdict::unavailable;
  }
  if (count == 2 && hungUp(fds[1].revents)) {
    return Verdict::clientGone;
  }
  return std::nullopt;
}

}  // namespace

AuthorityClient::AuthorityClient() : connection_(std::make_shared<KeptConnection>(std::string())) {}

AuthorityClient::AuthorityClient(std::string busAddress)
    : connection_(std::make_shared<KeptConnection>(std::move(busAddress))) {}

Verdict AuthorityClient::check(const Subject& subject, const Check& check, int watchedFd,
                               std::chrono::milliseconds limit) const {
  const Clock::time_point deadline = Clock::now() + limit;
  BusPtr bus = connection_->take();
  if (!bus) {
    return Verdict::unavailable;
  }
  const std::string cancellationId = newCancellationId();
  MessagePtr request = checkMessage(bus.get(), subject, check, cancellationId);
  if (!request) {
    return Verdict::unavailable;
  }
  Pending pending;
  sd_bus_slot* rawSlot = nullptr;
  const auto limitUs = static_cast<std::uint64_t>(std::chrono::microseconds(limit).count());
  // The bus's own timeout a little after ours, so that ours, which cancels,
  // is the one that ends the wait.
  if (sd_bus_call_async(bus.get(), &rawSlot, request.get(), onReply, &pending, limitUs + 1000000U) < 0) {
    return Verdict::unavailable;
  }
  SlotPtr slot(rawSlot);
  while (true) {
    const int r = sd_bus_process(bus.get(), nullptr);
    if (pending.answered) {
      // Nothing of this check may hold the bus once another thread can
      // take it (sd-bus counts its references without atomics).
      slot.reset();
      request.reset();
      connection_->giveBack(std::move(bus));
      return pending.verdict;
    }
    if (r < 0) {
      return Verdict::unavailable;  // the bus failed: nothing more can come
    }
    if (const std::optional<Verdict> ended = afterTurn(bus.get(), r > 0, watchedFd, deadline)) {
      cancel(bus.get(), cancellationId);
      return *ended;
    }
  }
}

}  // namespace ulmik::polkit
