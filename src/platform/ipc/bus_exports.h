// The bus library's side of a served connection (only platform/ipc
// includes this): its handles, the server settings, and the method table
// built from an ExportedInterface, with Hello beside it.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ipc/exported_interface.h"

namespace ulmik::ipc {

// Closed without a flush: a connection ends when its peer has gone or has
// missed a deadline, and a flush would wait on that same peer (forever, for
// one that never authenticated or never reads).
struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

struct SlotDeleter {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotDeleter>;

// `result` of a bus library call, or its negative errno thrown as
// std::system_error.
int checked(int result);

// Makes `bus` (its socket already set) the server end of a peer-to-peer
// connection. Throws std::system_error.
void configureServer(sd_bus* bus);

// `interface` exported on `bus`, and Hello; withdrawn when destroyed, which
// must happen before the bus goes. `interface` must outlive this. Throws
// std::system_error.
class BusExports {
 public:
  BusExports(sd_bus* bus, const ExportedInterface& interface);

 private:
  // What a method's row of the bus table points into.
  struct MethodTexts {
    std::string argumentSignature;
    std::string replySignature;
    std::string names;  // argument names, then reply names, each NUL-terminated
  };

  std::vector<MethodTexts> texts_;
  std::vector<sd_bus_vtable> table_;
  SlotPtr interfaceSlot_;
  SlotPtr helloSlot_;
};

}  // namespace ulmik::ipc
