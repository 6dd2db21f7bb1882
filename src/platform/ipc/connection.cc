#include "platform/ipc/connection.h"

#include <sys/random.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace ulmik::ipc {
namespace {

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
    dispatch.object->ping([&] { result = sendReply(message, nullptr); });
    return result < 0 ? result : 1;
  }
  const char* path = nullptr;
  char** rawArguments = nullptr;
  int r = sd_bus_message_read(message, "s", &path);
  if (r < 0 || (r = sd_bus_message_read_strv(message, &rawArguments)) < 0) {
    return r;
  }
  std::vector<std::string> arguments;
  for (char** a = rawArguments; a != nullptr && *a != nullptr; ++a) {
    arguments.emplace_back(*a);
    free(*a);  // NOLINT(cppcoreguidelines-no-malloc): sd-bus hands over malloc'd strings
  }
  free(rawArguments);  // NOLINT(cppcoreguidelines-no-malloc)
  std::optional<std::string_view> input;
  if (method->kind == MethodKind::runWithInput) {
    const void* bytes = nullptr;
    std::size_t size = 0;
    if ((r = sd_bus_message_read_array(message, 'y', &bytes, &size)) < 0) {
      return r;
    }
    input = std::string_view(static_cast<const char*>(bytes), size);
  }
  int result = 0;
  dispatch.object->run(path, arguments, input,
                       [&](const RunReplyBytes& reply) { result = sendReply(message, &reply); });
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

}  // namespace

void Connection::serve() {
  if (!resumed_ || !interface_ || !object_) {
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
  if (sd_bus_set_fd(bus.get(), socket_.get(), socket_.get()) < 0) {
    return;
  }
  // The bus owns the socket from here on and closes it with itself.
  static_cast<void>(socket_.release());
  // Our own random bytes: libsystemd's generator keeps unguarded state.
  if (::getrandom(&serverId, sizeof serverId, 0) != sizeof serverId || sd_bus_set_server(bus.get(), 1, serverId) < 0 ||
      sd_bus_set_anonymous(bus.get(), 0) < 0 || sd_bus_negotiate_fds(bus.get(), 0) < 0 ||
      sd_bus_add_object_vtable(bus.get(), &helperSlot, interface_->objectPath.c_str(),
                               interface_->interfaceName.c_str(), vtable.data(), &dispatch) < 0 ||
      sd_bus_add_object_vtable(bus.get(), &helloSlot, "/org/freedesktop/DBus", "org.freedesktop.DBus", busVtable,
                               nullptr) < 0) {
    return;
  }
  const SlotPtr helperSlotOwner(helperSlot);
  const SlotPtr helloSlotOwner(helloSlot);
  if (sd_bus_start(bus.get()) < 0) {
    return;
  }
  while (true) {
    const int r = sd_bus_process(bus.get(), nullptr);
    if (r < 0) {
      break;  // any failure ends the connection
    }
    if (r > 0) {
      continue;
    }
    if (const int w = sd_bus_wait(bus.get(), UINT64_MAX); w < 0 && w != -EINTR) {
      break;
    }
  }
}

}  // namespace ulmik::ipc
