#include "platform/ipc/connection.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <exception>

#include "platform/ipc/bus_exports.h"

namespace ulmik::ipc {
namespace {

using Clock = std::chrono::steady_clock;

// Which message of the peer is on its way, and until when it may take.
struct Arrival {
  std::optional<UserShares::Slot>& share;
  bool arriving = false;
  Clock::time_point deadline{};

  bool begin(std::chrono::milliseconds allowance) {
    arriving = true;
    deadline = Clock::now() + allowance;
    return !share || share->beginArrival(deadline);
  }
  void end() {
    arriving = false;
    if (share) {
      share->endArrival();
    }
  }
};

// Sees every incoming message once it is whole, before it is dispatched:
// the message no longer arrives, and the user's next message may.
int onIncoming(sd_bus_message* /*message*/, void* userdata, sd_bus_error* /*error*/) {
  static_cast<Arrival*>(userdata)->end();
  return 0;
}

// Bytes of the peer waiting in the socket. The bus library reads a message
// only up to its end, so once a message is whole these begin the next.
bool hasPendingBytes(int fd) {
  int count = 0;
  return ::ioctl(fd, FIONREAD, &count) == 0 && count > 0;
}

// A reply the peer has not yet read whole, and until when it must.
struct Sending {
  bool pending = false;
  Clock::time_point deadline{};
};

// How long to wait for the bus: until the first deadline that runs, or the
// bus's own next timeout; forever when none is set.
int waitMilliseconds(sd_bus* bus, const Arrival& arrival, const Sending& sending) {
  std::int64_t wait = -1;
  const auto until = [&](Clock::time_point deadline) {
    const std::int64_t left =
        std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
    wait = wait < 0 ? left : std::min(wait, left);
  };
  if (arrival.arriving) {
    until(arrival.deadline);
  }
  if (sending.pending) {
    until(sending.deadline);
  }
  std::uint64_t busTimeout = UINT64_MAX;
  if (sd_bus_get_timeout(bus, &busTimeout) >= 0 && busTimeout != UINT64_MAX) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowUs =
        static_cast<std::uint64_t>(now.tv_sec) * 1000000U + static_cast<std::uint64_t>(now.tv_nsec) / 1000U;
    const auto busWait = static_cast<std::int64_t>(busTimeout > nowUs ? (busTimeout - nowUs + 999) / 1000 : 0);
    wait = wait < 0 ? busWait : std::min(wait, busWait);
  }
  return static_cast<int>(std::min<std::int64_t>(wait, INT32_MAX));
}

}  // namespace

void Connection::serve() {
  if (!resumed_ || !interface_) {
    return;
  }
  // Authentication and the first message are on their way from the start.
  Arrival arrival{share_, false, {}};
  Sending sending;
  if (!arrival.begin(deadlines_.firstMessage)) {
    return;
  }
  try {
    sd_bus* raw = nullptr;
    checked(sd_bus_new(&raw));
    const BusPtr bus(raw);
    const int fd = socket_.get();
    checked(sd_bus_set_fd(bus.get(), fd, fd));
    // The bus owns the socket from here on and closes it with itself.
    static_cast<void>(socket_.release());
    configureServer(bus.get());
    sd_bus_slot* filterSlot = nullptr;
    checked(sd_bus_add_filter(bus.get(), &filterSlot, onIncoming, &arrival));
    const SlotPtr filterSlotOwner(filterSlot);
    const BusExports exports(bus.get(), *interface_);
    checked(sd_bus_start(bus.get()));
    while (true) {
      // A message that begins now waits for its user's turn before the bus
      // reads it; one that slips in between this look and the bus's read is
      // caught here on the next round, before more than a socket buffer of
      // it has been read.
      if (!arrival.arriving && hasPendingBytes(fd) && !arrival.begin(deadlines_.message)) {
        break;
      }
      const int r = sd_bus_process(bus.get(), nullptr);
      if (r < 0) {
        break;  // any failure ends the connection
      }
      if (arrival.arriving && Clock::now() >= arrival.deadline) {
        break;  // half a message, or no authentication, for too long
      }
      if (r > 0) {
        continue;
      }
      const int events = sd_bus_get_events(bus.get());
      if (events < 0) {
        break;
      }
      // The bus asks to write only while a reply is still queued.
      if ((events & POLLOUT) == 0) {
        sending.pending = false;
      } else if (!sending.pending) {
        sending = {true, Clock::now() + deadlines_.reply};
      } else if (Clock::now() >= sending.deadline) {
        break;  // the peer stopped reading its reply
      }
      pollfd ready{fd, static_cast<short>(events), 0};
      if (::poll(&ready, 1, waitMilliseconds(bus.get(), arrival, sending)) < 0 && errno != EINTR) {
        break;
      }
    }
  } catch (const std::exception&) {
    // A bus that cannot be set up, or no memory left: the connection ends.
  }
}

}  // namespace ulmik::ipc
