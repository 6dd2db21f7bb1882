// Prints the D-Bus description of the helper's interface as the helper
// itself introspects it: the helper's interface table is exported by sd-bus
// on one end of a socket pair, exactly as a served connection exports it,
// and introspected from the other end. Of sd-bus's answer only the helper's
// own interface is kept (not the standard interfaces every object has), in
// a node of its own, so the file cannot drift from the wire.
//   print_interface_xml > com.ulmik.PrivilegedHelper.xml
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <array>
#include <cerrno>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "contract/helper_contract.h"
#include "platform/ipc/bus_exports.h"
#include "platform/process/unique_fd.h"
#include "service/helper_protocol.h"

namespace {

using ulmik::ipc::BusPtr;
using ulmik::ipc::checked;
using ulmik::process::UniqueFd;

struct MessageDeleter {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

// A bus over `fd`, which it then owns.
BusPtr busOver(UniqueFd fd) {
  sd_bus* raw = nullptr;
  checked(sd_bus_new(&raw));
  BusPtr bus(raw);
  checked(sd_bus_set_fd(bus.get(), fd.get(), fd.get()));
  static_cast<void>(fd.release());  // the bus closes it now
  return bus;
}

std::string introspect(sd_bus* client) {
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  sd_bus_message* raw = nullptr;
  const int result = sd_bus_call_method(client, nullptr, ulmik::contract::objectPath,
                                        "org.freedesktop.DBus.Introspectable", "Introspect", &error, &raw, "");
  const MessagePtr reply(raw);
  if (result < 0) {
    const std::string reason = error.message != nullptr ? error.message : "";
    sd_bus_error_free(&error);
    throw std::system_error(-result, std::generic_category(), "Introspect failed: " + reason);
  }
  const char* xml = nullptr;
  checked(sd_bus_message_read_basic(reply.get(), 's', &xml));
  return xml;
}

// sd-bus's document (its header, "<node>") with only the helper's interface
// element inside.
std::string helperInterfaceDocument(std::string_view xml) {
  const std::string_view nodeTag = "<node>\n";
  const std::string opening = std::string("<interface name=\"") + ulmik::contract::interfaceName + "\">";
  const std::string_view closing = "</interface>\n";
  const std::size_t node = xml.find(nodeTag);
  std::size_t start = xml.find(opening);
  const std::size_t end = start == std::string_view::npos ? start : xml.find(closing, start);
  if (node == std::string_view::npos || end == std::string_view::npos || node > start) {
    throw std::runtime_error("the introspection does not describe " + std::string(ulmik::contract::interfaceName));
  }
  start = xml.rfind('\n', start) + 1;  // with the line's indentation
  return std::string(xml.substr(0, node + nodeTag.size())) +
         std::string(xml.substr(start, end + closing.size() - start)) + "</node>\n";
}

std::string describeHelperInterface() {
  std::array<int, 2> pair{};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0) {
    throw std::system_error(errno, std::generic_category(), "socketpair");
  }
  UniqueFd serverEnd(pair[0]);
  UniqueFd clientEnd(pair[1]);

  const BusPtr server = busOver(std::move(serverEnd));
  ulmik::ipc::configureServer(server.get());
  const ulmik::ipc::ExportedInterface interface = ulmik::service::makeHelperInterface();
  const ulmik::ipc::BusExports exports(server.get(), interface);
  checked(sd_bus_start(server.get()));
  const BusPtr client = busOver(std::move(clientEnd));
  checked(sd_bus_start(client.get()));

  // The server answers on a thread of its own while this one waits for the
  // reply; it stops (and is joined) before the exports and the bus go.
  const std::jthread serving([&server](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      const int processed = sd_bus_process(server.get(), nullptr);
      if (processed < 0 || (processed == 0 && sd_bus_wait(server.get(), 100'000) < 0)) {
        return;
      }
    }
  });
  return helperInterfaceDocument(introspect(client.get()));
}

}  // namespace

int main() {
  try {
    std::cout << describeHelperInterface() << std::flush;
    return std::cout ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "print_interface_xml: " << e.what() << "\n";
    return 1;
  }
}
