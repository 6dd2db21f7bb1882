// A stand-in for polkit's authority on a private bus: owns
// org.freedesktop.PolicyKit1 and answers CheckAuthorization by the last
// word of the action id (yes, no, challenge, dismissed, cancelled, error,
// never: no answer), writing each call it gets to a log, a line each:
//   check <subject kind> pid=<u> start-time=<t> uid=<i> action=<id> details=<k=v;...> flags=<u> id=<cancellation id>
//   cancel <cancellation id>
// Prints "ready" on stdout once it owns the name.
//   fake_authority BUS_ADDRESS LOG
#include <systemd/sd-bus.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

namespace {

// Opened by main in append mode and written by both handlers. They end a line with std::endl,
// which flushes, so another process can read an entry while this one still runs.
std::ofstream logFile;

// Appends the subject's kind, then each detail as key=value:type, for instance "unix-process
// pid=42:u uid=1000:i". The suffix records the D-Bus type the caller really sent. On success the
// read position stands just past the struct, where onCheck goes on with the action id.
int readSubject(sd_bus_message* m, std::string& line) {
  const char* kind = nullptr;
  int r = sd_bus_message_enter_container(m, 'r', "sa{sv}");
  r = r < 0 ? r : sd_bus_message_read(m, "s", &kind);
  r = r < 0 ? r : sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) {
    return r;
  }
  line += kind;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    const char* contents = nullptr;
    sd_bus_message_read(m, "s", &key);
    // Peeking at a variant gives the signature of its contents without moving the read position,
    // so the matching typed read can follow.
    sd_bus_message_peek_type(m, nullptr, &contents);
    line += " " + std::string(key) + "=";
    if (std::string_view(contents) == "u") {
      std::uint32_t u = 0;
      sd_bus_message_read(m, "v", "u", &u);
      line += std::to_string(u) + ":u";
    } else if (std::string_view(contents) == "t") {
      std::uint64_t t = 0;
      sd_bus_message_read(m, "v", "t", &t);
      line += std::to_string(t) + ":t";
    } else if (std::string_view(contents) == "i") {
      std::int32_t i = 0;
      sd_bus_message_read(m, "v", "i", &i);
      line += std::to_string(i) + ":i";
    } else {
      // A value of another type must still be consumed, because a container can be left only once
      // it is read to its end.
      sd_bus_message_skip(m, "v");
      line += "?";
    }
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  return sd_bus_message_exit_container(m);
}

int reply(sd_bus_message* m, bool authorized, bool challenge, bool dismissed) {
  sd_bus_message* out = nullptr;
  sd_bus_message_new_method_return(m, &out);
  sd_bus_message_open_container(out, 'r', "bba{ss}");
  // "b" takes an int from the variable arguments, which is what a bool is promoted to.
  sd_bus_message_append(out, "bb", authorized, challenge);
  if (dismissed) {
    sd_bus_message_append(out, "a{ss}", 1, "polkit.dismissed", "true");
  } else {
    // The reply's signature names the array, so it is written even when it has no entries.
    sd_bus_message_append(out, "a{ss}", 0);
  }
  sd_bus_message_close_container(out);
  const int r = sd_bus_send(nullptr, out, nullptr);
  sd_bus_message_unref(out);
  return r;
}

// Reads the arguments strictly in the order of the signature, since each read moves the message's
// position on. The call is logged before an answer is chosen, so even one that is never answered
// leaves its line.
int onCheck(sd_bus_message* m, void* /*userdata*/, sd_bus_error* error) {
  std::string line = "check ";
  if (readSubject(m, line) < 0) {
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "subject");
  }
  const char* action = nullptr;
  sd_bus_message_read(m, "s", &action);
  line += " action=" + std::string(action) + " details=";
  sd_bus_message_enter_container(m, 'a', "{ss}");
  const char* key = nullptr;
  const char* value = nullptr;
  while (sd_bus_message_read(m, "{ss}", &key, &value) > 0) {
    line += std::string(key) + "=" + value + ";";
  }
  sd_bus_message_exit_container(m);
  std::uint32_t flags = 0;
  const char* id = nullptr;
  sd_bus_message_read(m, "us", &flags, &id);
  line += " flags=" + std::to_string(flags) + " id=" + id;
  const char* sender = sd_bus_message_get_sender(m);
  line += " sender=" + std::string(sender != nullptr ? sender : "");
  logFile << line << std::endl;
  const std::string_view a(action);
  // For "org.test.yes" the last dot is at 8, so the answer starts at 9. Without a dot, npos + 1
  // wraps to 0 and the whole id is the answer.
  const std::string_view answer = a.substr(a.rfind('.') + 1);
  if (answer == "yes") {
    return reply(m, true, false, false);
  }
  if (answer == "challenge") {
    return reply(m, false, true, false);
  }
  if (answer == "dismissed") {
    return reply(m, false, false, true);
  }
  if (answer == "cancelled") {
    return sd_bus_error_set(error, "org.freedesktop.PolicyKit1.Error.Cancelled", "cancelled");
  }
  if (answer == "error") {
    return sd_bus_error_set(error, "org.freedesktop.PolicyKit1.Error.Failed", "failed");
  }
  if (answer == "never") {
    sd_bus_message_ref(m);  // kept unanswered for good
    // A positive result tells sd-bus that the call was handled, so it sends no reply of its own.
    return 1;
  }
  // "no" ends here, and so does an action id whose last word is none of the above.
  return reply(m, false, false, false);
}

int onCancel(sd_bus_message* m, void* /*userdata*/, sd_bus_error* /*error*/) {
  const char* id = nullptr;
  sd_bus_message_read(m, "s", &id);
  logFile << "cancel " << id << std::endl;
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable authorityVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})", onCheck, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CancelCheckAuthorization", "s", "", onCancel, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    return 2;
  }
  logFile.open(argv[2], std::ios::app);
  sd_bus* bus = nullptr;
  // The object is added before the name is requested, so a client that sees the name finds the
  // methods already there.
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, argv[1]) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0 ||
      sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/PolicyKit1/Authority",
                               "org.freedesktop.PolicyKit1.Authority", authorityVtable, nullptr) < 0 ||
      sd_bus_request_name(bus, "org.freedesktop.PolicyKit1", 0) < 0) {
    return 1;
  }
  std::puts("ready");
  // Stdout is fully buffered when it is a pipe, so without the flush a parent waiting for "ready"
  // would not see it.
  std::fflush(stdout);
  while (true) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      return 0;  // the bus went away: the test is over
    }
    // Waits only once nothing is left to process; a positive result means there may be more, so
    // the loop goes round at once.
    if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) {
      return 0;
    }
  }
}
