#include "platform/ipc/connection.h"

#include <sys/random.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ulmik::ipc {
namespace {

using Clock = std::chrono::steady_clock;

// Closed without a flush: a connection ends when its peer has gone or has
// missed a deadline, and a flush would wait on that same peer (forever, for
// one that never authenticated or never reads).
struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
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

// What the handlers need: the exported object and how each method is meant.
struct Dispatch {
  ExportedObject* object;
  const ExportedInterface* interface;
};

const ExportedMethod* methodOf(const Dispatch& dispatch, sd_bus_message* message) {
  const char* member = sd_bus_message_get_member(message);
  for (const ExportedMethod& method : dispatch.interface->methods) {
    if (member != nullptr && method.name == member) {
      return &method;
    }
  }
  return nullptr;
}

int sendReply(sd_bus_message* call, const RunReplyBytes* run) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_return(call, &raw);
  if (r < 0) {
    return r;
  }
  const MessagePtr reply(raw);
  if (run != nullptr) {
    if ((r = sd_bus_message_append(reply.get(), "x", run->status)) < 0 ||
        (r = sd_bus_message_append_array(reply.get(), 'y', run->standardOutput.data(), run->standardOutput.size())) <
            0 ||
        (r = sd_bus_message_append_array(reply.get(), 'y', run->standardError.data(), run->standardError.size())) < 0) {
      return r;
    }
  }
  return sd_bus_send(nullptr, reply.get(), nullptr);
}

// Every call gets exactly one ordinary reply while the connection stands:
// when the reply itself cannot be made or sent (no memory, say), the
// failure is replied instead, with its reason.
int sendRunReply(sd_bus_message* call, const RunReplyBytes& run) {
  const int r = sendReply(call, &run);
  if (r >= 0) {
    return r;
  }
  const std::string reason = std::string("cannot send the reply: ") + std::strerror(-r);
  const RunReplyBytes failure{-1, {}, reason};
  return sendReply(call, &failure);
}

struct ReadRequest {
  const char* path = nullptr;
  std::vector<std::string> arguments;
  std::optional<std::string_view> input;
};

int readRequest(sd_bus_message* message, MethodKind kind, ReadRequest& request) {
  char** rawArguments = nullptr;
  int r = sd_bus_message_read(message, "s", &request.path);
  if (r < 0 || (r = sd_bus_message_read_strv(message, &rawArguments)) < 0) {
    return r;
  }
  for (char** a = rawArguments; a != nullptr && *a != nullptr; ++a) {
    request.arguments.emplace_back(*a);
    free(*a);  // NOLINT(cppcoreguidelines-no-malloc): sd-bus hands over malloc'd strings
  }
  free(rawArguments);  // NOLINT(cppcoreguidelines-no-malloc)
  if (kind == MethodKind::runWithInput) {
    const void* bytes = nullptr;
    std::size_t size = 0;
    if ((r = sd_bus_message_read_array(message, 'y', &bytes, &size)) < 0) {
      return r;
    }
    request.input = std::string_view(static_cast<const char*>(bytes), size);
  }
  return 0;
}

// Every method of the helper's interface arrives here; D-Bus typing has
// already refused messages whose arguments do not match the signature.
int onMethod(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
  const auto& dispatch = *static_cast<const Dispatch*>(userdata);
  const ExportedMethod* method = methodOf(dispatch, message);
  if (method == nullptr) {
    return -EBADMSG;
  }
  if (method->kind == MethodKind::ping) {
    int result = 0;
    dispatch.object->ping([&] {
      result = sendReply(message, nullptr);
      if (result < 0) {
        result = sendReply(message, nullptr);  // once more: the reply is owed
      }
    });
    return result < 0 ? result : 1;
  }
  ReadRequest request;
  if (const int r = readRequest(message, method->kind, request); r < 0) {
    // Typing has passed, so only the library's own failure lands here.
    const std::string reason = std::string("cannot decode the request: ") + std::strerror(-r);
    const RunReplyBytes failure{-1, {}, reason};
    const int sent = sendReply(message, &failure);
    return sent < 0 ? sent : 1;
  }
  int result = 0;
  dispatch.object->run(request.path, request.arguments, request.input,
                       [&](const RunReplyBytes& reply) { result = sendRunReply(message, reply); });
  return result < 0 ? result : 1;
}

// Standard clients (busctl, gdbus, most libraries) greet a bus first.
int onHello(sd_bus_message* message, void* /*userdata*/, sd_bus_error* /*error*/) {
  return sd_bus_reply_method_return(message, "s", ":1.1");
}

const sd_bus_vtable busVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Hello", "", "s", onHello, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

std::vector<sd_bus_vtable> helperVtable(const ExportedInterface& interface) {
  std::vector<sd_bus_vtable> table = {SD_BUS_VTABLE_START(0)};
  for (const ExportedMethod& method : interface.methods) {
    // Admission, not sd-bus's own privilege test, decides who may call.
    table.push_back(SD_BUS_METHOD(method.name.c_str(), method.argumentSignature.c_str(), method.replySignature.c_str(),
                                  onMethod, SD_BUS_VTABLE_UNPRIVILEGED));
  }
  table.push_back(SD_BUS_VTABLE_END);
  return table;
}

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
  if (!resumed_ || !interface_ || !object_) {
    return;
  }
  // Authentication and the first message are on their way from the start.
  Arrival arrival{share_, false, {}};
  Sending sending;
  if (!arrival.begin(deadlines_.firstMessage)) {
    return;
  }
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) {
    return;
  }
  const BusPtr bus(raw);
  sd_id128_t serverId{};
  const std::vector<sd_bus_vtable> vtable = helperVtable(*interface_);
  Dispatch dispatch{object_.get(), &*interface_};
  sd_bus_slot* helperSlot = nullptr;
  sd_bus_slot* helloSlot = nullptr;
  sd_bus_slot* filterSlot = nullptr;
  const int fd = socket_.get();
  if (sd_bus_set_fd(bus.get(), fd, fd) < 0) {
    return;
  }
  // The bus owns the socket from here on and closes it with itself.
  static_cast<void>(socket_.release());
  // Our own random bytes: libsystemd's generator keeps unguarded state.
  if (::getrandom(&serverId, sizeof serverId, 0) != sizeof serverId || sd_bus_set_server(bus.get(), 1, serverId) < 0 ||
      sd_bus_set_anonymous(bus.get(), 0) < 0 || sd_bus_negotiate_fds(bus.get(), 0) < 0 ||
      sd_bus_add_filter(bus.get(), &filterSlot, onIncoming, &arrival) < 0 ||
      sd_bus_add_object_vtable(bus.get(), &helperSlot, interface_->objectPath.c_str(),
                               interface_->interfaceName.c_str(), vtable.data(), &dispatch) < 0 ||
      sd_bus_add_object_vtable(bus.get(), &helloSlot, "/org/freedesktop/DBus", "org.freedesktop.DBus", busVtable,
                               nullptr) < 0) {
    return;
  }
  const SlotPtr filterSlotOwner(filterSlot);
  const SlotPtr helperSlotOwner(helperSlot);
  const SlotPtr helloSlotOwner(helloSlot);
  if (sd_bus_start(bus.get()) < 0) {
    return;
  }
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
}

}  // namespace ulmik::ipc
