#include "platform/ipc/bus_exports.h"

#include <sys/random.h>
#include <systemd/sd-id128.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>

namespace ulmik::ipc {
namespace {

struct MessageDeleter {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

class BusMethodCall final : public MethodCall {
 public:
  explicit BusMethodCall(sd_bus_message* message) : message_(message) {}

  std::string_view readText() override {
    const char* text = nullptr;
    readOne(sd_bus_message_read_basic(message_, 's', &text));
    return text;
  }

  // Element by element, linear in the array's size (sd_bus_message_read_strv
  // appends one element at a time and counts its list again for each:
  // quadratic, in a count the client chooses). The elements are counted in
  // the message first and the vector is allocated once: growing it by
  // doubling would touch twice the memory and move every word, which costs
  // more than the second pass over the message. The count is of the words
  // the message holds, never one it announces.
  std::vector<std::string> readTextArray() override {
    readOne(sd_bus_message_enter_container(message_, 'a', "s"));
    const char* text = nullptr;
    std::size_t count = 0;
    while (checked(sd_bus_message_read_basic(message_, 's', &text)) > 0) {
      ++count;
    }
    checked(sd_bus_message_rewind(message_, 0));  // to the array's first element
    std::vector<std::string> texts;
    texts.reserve(count);
    while (checked(sd_bus_message_read_basic(message_, 's', &text)) > 0) {
      texts.emplace_back(text);
    }
    readOne(sd_bus_message_exit_container(message_));
    return texts;
  }

  std::string_view readByteArray() override {
    const void* bytes = nullptr;
    std::size_t size = 0;
    checked(sd_bus_message_read_array(message_, 'y', &bytes, &size));
    return {static_cast<const char*>(bytes), size};
  }

  void reply(std::initializer_list<ReplyValue> values) override {
    sd_bus_message* raw = nullptr;
    checked(sd_bus_message_new_method_return(message_, &raw));
    const MessagePtr reply(raw);
    for (const ReplyValue& value : values) {
      if (const auto* number = std::get_if<std::int64_t>(&value)) {
        checked(sd_bus_message_append_basic(reply.get(), 'x', number));
      } else {
        const std::string_view bytes = std::get<ByteArray>(value).bytes;
        checked(sd_bus_message_append_array(reply.get(), 'y', bytes.data(), bytes.size()));
      }
    }
    checked(sd_bus_send(nullptr, reply.get(), nullptr));
    replied_ = true;
  }

  [[nodiscard]] bool replied() const { return replied_; }

 private:
  // A read past the last argument gives 0: typing rules it out, but it
  // must not pass for a read.
  static void readOne(int result) {
    if (checked(result) == 0) {
      throw std::system_error(ENXIO, std::generic_category());
    }
  }

  sd_bus_message* message_;
  bool replied_ = false;
};

// Every method of the table arrives here; the row's offset has pointed
// `userdata` at the row itself (see BusExports). An error returned makes the
// bus library answer with a D-Bus error.
int onMethod(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
  const auto& method = *static_cast<const ExportedMethod*>(userdata);
  BusMethodCall call(message);
  int error = EIO;  // every call gets an answer, also one its handler forgot
  try {
    method.handler(call);
  } catch (const std::system_error& e) {
    error = e.code().value() > 0 ? e.code().value() : EIO;
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  } catch (...) {
    // Nothing may unwind through the bus library's C frames.
    error = EIO;
  }
  // Once replied, a failure after it must not add a second answer.
  return call.replied() ? 1 : -error;
}

// Hello is answered because standard clients (busctl, gdbus, most
// libraries) send it first and give up without an answer.
int onHello(sd_bus_message* message, void* /*userdata*/, sd_bus_error* /*error*/) {
  return sd_bus_reply_method_return(message, "s", ":1.1");
}

const std::array<sd_bus_vtable, 3> helloTable = {{
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Hello", "", "s", onHello, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
}};

std::string signatureOf(const std::vector<Parameter>& parameters) {
  std::string signature;
  for (const Parameter& p : parameters) {
    signature += p.type;
  }
  return signature;
}

}  // namespace

int checked(int result) {
  if (result < 0) {
    throw std::system_error(-result, std::generic_category());
  }
  return result;
}

void configureServer(sd_bus* bus) {
  sd_id128_t serverId{};
  // Our own random bytes: libsystemd's generator keeps unguarded state.
  if (::getrandom(&serverId, sizeof serverId, 0) != sizeof serverId) {
    throw std::system_error(errno, std::generic_category());
  }
  checked(sd_bus_set_server(bus, 1, serverId));
  // The peer authenticates with its uid (EXTERNAL), which the kernel vouches
  // for; anonymous authentication would skip that.
  checked(sd_bus_set_anonymous(bus, 0));
  // No descriptor passing: no method takes one, and the root helper must
  // not hold descriptors a peer chose.
  checked(sd_bus_negotiate_fds(bus, 0));
}

BusExports::BusExports(sd_bus* bus, const ExportedInterface& interface) {
  // Every text first: the table points into them, so they must not move.
  texts_.reserve(interface.methods.size());
  for (const ExportedMethod& method : interface.methods) {
    MethodTexts& texts = texts_.emplace_back();
    texts.argumentSignature = signatureOf(method.arguments);
    texts.replySignature = signatureOf(method.reply);
    for (const std::vector<Parameter>* list : {&method.arguments, &method.reply}) {
      for (const Parameter& p : *list) {
        texts.names += p.name;
        texts.names += '\0';
      }
    }
  }
  table_.reserve(interface.methods.size() + 2);
  table_.push_back(SD_BUS_VTABLE_START(0));
  for (std::size_t i = 0; i < interface.methods.size(); ++i) {
    const MethodTexts& texts = texts_[i];
    // The offset points the handler's userdata (the first row) at row i.
    // Unprivileged: admission has decided who is served, not the bus
    // library's own test of the caller's capabilities.
    sd_bus_vtable row = SD_BUS_METHOD_WITH_OFFSET(interface.methods[i].name.c_str(), texts.argumentSignature.c_str(),
                                                  texts.replySignature.c_str(), onMethod, i * sizeof(ExportedMethod),
                                                  SD_BUS_VTABLE_UNPRIVILEGED);
    row.x.method.names = texts.names.c_str();
    table_.push_back(row);
  }
  table_.push_back(SD_BUS_VTABLE_END);

  // The bus library only reads the rows through this pointer.
  auto* rows = const_cast<ExportedMethod*>(interface.methods.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  sd_bus_slot* slot = nullptr;
  checked(sd_bus_add_object_vtable(bus, &slot, interface.objectPath.c_str(), interface.interfaceName.c_str(),
                                   table_.data(), rows));
  interfaceSlot_.reset(slot);
  checked(sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/DBus", "org.freedesktop.DBus", helloTable.data(),
                                   nullptr));
  helloSlot_.reset(slot);
}

}  // namespace ulmik::ipc
