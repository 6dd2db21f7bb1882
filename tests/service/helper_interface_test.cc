// The helper's interface as a peer sees it on a served connection: each
// method reaches the tool with what was sent and gets its reply; a call of
// another shape never reaches the tool; introspection names every argument
// and reply value; Hello is answered.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "contract/helper_contract.h"
#include "served_connection.h"

namespace ulmik::service {
namespace {

// What reached the tool.
struct Received {
  std::string method;  // "ping", "run" (no input) or "run with input"
  std::string path;
  std::vector<std::string> arguments;
  std::optional<std::string> input;

  // Compares every field, so an absent `input` differs from an empty one, which the empty-input
  // case depends on.
  bool operator==(const Received&) const = default;
};

// Records each call and replies with what it got: the argument count as
// the status, the path as output, the input (or "none") as error bytes.
class RecordingTool final : public UlmikPrivilegedHelperXPCProtocol {
 public:
  void pingWithReply(const std::function<void()>& reply) override {
    record({"ping", {}, {}, std::nullopt});
    reply();
  }
  void runExecutableAtPath(std::string_view path, std::span<const std::string> arguments,
                           const runner::ReplyHandler& reply) override {
    // The path and arguments are only borrowed for the length of the call, so the record takes its
    // own copies for the test to look at later.
    record({"run", std::string(path), {arguments.begin(), arguments.end()}, std::nullopt});
    answer(path, arguments, "none", reply);
  }
  void runExecutableAtPath(std::string_view path, std::span<const std::string> arguments,
                           std::optional<std::string_view> standardInputData,
                           const runner::ReplyHandler& reply) override {
    // An absent input is stored as `nullopt` and not as an empty string, so the two stay apart in
    // the record.
    record({"run with input",
            std::string(path),
            {arguments.begin(), arguments.end()},
            standardInputData ? std::optional<std::string>(*standardInputData) : std::nullopt});
    // "absent" here and "none" in the other overload show in the reply which overload ran, and
    // whether it was handed any input.
    answer(path, arguments, standardInputData.value_or("absent"), reply);
  }

  // Returns a copy made under the lock, so the caller can compare it while a call on another
  // thread may still be recording.
  std::vector<Received> received() {
    const std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void record(Received call) {
    const std::lock_guard lock(mutex_);
    received_.push_back(std::move(call));
  }
  // Each reply value comes from a different part of the call, so values swapped or lost on the way
  // back show up. For example, path "/usr/bin/cpuctl" with "offline" and "5" gives status 2, that
  // path as output and "none" as error.
  static void answer(std::string_view path, std::span<const std::string> arguments, std::string_view error,
                     const runner::ReplyHandler& reply) {
    runner::RunReply result;
    result.status = static_cast<std::int64_t>(arguments.size());
    result.standardOutput.append(path);
    result.standardError.append(error);
    reply(std::move(result));
  }

  std::mutex mutex_;
  std::vector<Received> received_;
};

struct Reply {
  std::int64_t status = 0;
  std::string output;
  std::string error;

  bool operator==(const Reply&) const = default;
};

// One call of `method` on the helper's object with the arguments `append`
// adds: the reply's values when `runReply`, or the D-Bus error's name.
struct CallResult {
  std::string errorName;  // empty when answered
  Reply reply;
};

// `append` writes the body and returns a negative errno on failure, in which case nothing is sent.
// With `runReply` false the reply's values are left unread, and the check at the end then demands
// an empty reply, as ping's must be.
CallResult callHelper(sd_bus* bus, const char* method, const std::function<int(sd_bus_message*)>& append,
                      bool runReply) {
  CallResult result;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error{};
  int r = sd_bus_message_new_method_call(bus, &call, nullptr, contract::objectPath, contract::interfaceName, method);
  r = r < 0 ? r : append(call);
  r = r < 0 ? r : sd_bus_call(bus, call, 10'000'000, &error, &reply);
  if (r < 0) {
    // An error reply from the peer carries a D-Bus name. A failure while building the message
    // leaves `error` unset, so the positive errno is reported instead and a broken test case
    // cannot pass for a refusal.
    result.errorName = sd_bus_error_is_set(&error) ? error.name : "errno " + std::to_string(-r);
  } else if (runReply) {
    const void* out = nullptr;
    const void* err = nullptr;
    std::size_t outSize = 0;
    std::size_t errSize = 0;
    // Non-fatal checks are used because the fatal ones return without a value and so cannot stand
    // in a function that returns a result.
    EXPECT_GE(sd_bus_message_read(reply, "x", &result.reply.status), 0);
    EXPECT_GE(sd_bus_message_read_array(reply, 'y', &out, &outSize), 0);
    EXPECT_GE(sd_bus_message_read_array(reply, 'y', &err, &errSize), 0);
    // Copied with an explicit size, so a zero byte inside the output or error survives. The
    // pointers belong to `reply` and end with it.
    result.reply.output.assign(static_cast<const char*>(out), outSize);
    result.reply.error.assign(static_cast<const char*>(err), errSize);
  }
  if (reply != nullptr) {
    // With 1 as its second argument the check is positive only when the whole message has been
    // consumed, not just the current container.
    EXPECT_GT(sd_bus_message_at_end(reply, 1), 0) << method << ": the reply has more values";
  }
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_error_free(&error);
  return result;
}

int noArguments(sd_bus_message* /*call*/) { return 0; }

TEST(HelperInterface, EachMethodReachesTheToolWithWhatWasSentAndReplies) {
  struct Case {
    const char* name;
    const char* method;
    std::function<int(sd_bus_message*)> append;
    bool runReply;
    Received received;
    Reply reply;
  };
  const Case cases[] = {
      {"ping", contract::pingMethod, noArguments, false, {"ping", {}, {}, std::nullopt}, {}},
      {"run",
       contract::runExecutableMethod,
       [](sd_bus_message* m) { return sd_bus_message_append(m, "sas", "/usr/bin/cpuctl", 2, "offline", "5"); },
       true,
       {"run", "/usr/bin/cpuctl", {"offline", "5"}, std::nullopt},
       {2, "/usr/bin/cpuctl", "none"}},
      {"run without arguments",
       contract::runExecutableMethod,
       [](sd_bus_message* m) { return sd_bus_message_append(m, "sas", "/usr/bin/cpuctl", 0); },
       true,
       {"run", "/usr/bin/cpuctl", {}, std::nullopt},
       {0, "/usr/bin/cpuctl", "none"}},
      {"run with input",
       contract::runExecutableWithInputMethod,
       [](sd_bus_message* m) {
         // For "sas" the variable arguments are the path, then the number of array elements, then
         // that many strings. The count must match the words that follow, since nothing else tells
         // the library where they end.
         const int r = sd_bus_message_append(m, "sas", "/usr/sbin/diskutil", 1, "apfs");
         // The size is given by hand, 4 + 1 + 4 = 9, because the zero byte in the middle would end
         // a C string after "pass".
         return r < 0 ? r : sd_bus_message_append_array(m, 'y', "pass\0word", 9);
       },
       true,
       {"run with input", "/usr/sbin/diskutil", {"apfs"}, std::string("pass\0word", 9)},
       {1, "/usr/sbin/diskutil", std::string("pass\0word", 9)}},
      // Every word whole and in its order (empty, beyond a short string's
      // buffer, not ASCII), and the input after them still read.
      {"run with words of every length, then input",
       contract::runExecutableWithInputMethod,
       [](sd_bus_message* m) {
         // Four words follow the count. The last one ends in the two UTF-8 bytes of one accented
         // letter, which is valid text for a D-Bus string.
         const int r =
             sd_bus_message_append(m, "sas", "/usr/sbin/diskutil", 4, "", "apfs",
                                   "a word longer than any string kept without its own buffer", "caf\xC3\xA9");
         return r < 0 ? r : sd_bus_message_append_array(m, 'y', "in", 2);
       },
       true,
       {"run with input",
        "/usr/sbin/diskutil",
        {"", "apfs", "a word longer than any string kept without its own buffer", "caf\xC3\xA9"},
        std::string("in")},
       {4, "/usr/sbin/diskutil", "in"}},
      // Empty input is still input: the tool's standard input is a pipe
      // that ends at once, not absent.
      {"run with empty input",
       contract::runExecutableWithInputMethod,
       [](sd_bus_message* m) {
         // A count of 0 still writes an array, so the body keeps the shape "sas" with no words in
         // it.
         const int r = sd_bus_message_append(m, "sas", "/usr/sbin/diskutil", 0);
         // An array of size 0 is still part of the message, which makes the signature "sasay".
         // Leaving the call out would send "sas", a different shape.
         return r < 0 ? r : sd_bus_message_append_array(m, 'y', "", 0);
       },
       true,
       {"run with input", "/usr/sbin/diskutil", {}, std::string()},
       {0, "/usr/sbin/diskutil", ""}},
  };
  for (const Case& c : cases) {
    // A new tool and connection for each row keep the record to that row's call. The test holds on
    // to its own pointer to the tool to read the record afterwards.
    auto tool = std::make_shared<RecordingTool>();
    ServedConnection connection(tool);
    ASSERT_TRUE(connection.authenticate()) << c.name;
    const CallResult result = callHelper(connection.bus(), c.method, c.append, c.runReply);
    EXPECT_EQ(result.errorName, "") << c.name;
    EXPECT_EQ(result.reply, c.reply) << c.name;
    // Comparing with a list of one also catches a call delivered twice.
    EXPECT_EQ(tool->received(), std::vector<Received>{c.received}) << c.name;
  }
}

// Each message is well formed in itself; only its signature or method name fails to fit. The error
// name is checked as well as the empty record, so a call that was merely lost would not pass.
TEST(HelperInterface, CallsOfAnotherShapeNeverReachTheTool) {
  struct Case {
    const char* name;
    const char* method;
    std::function<int(sd_bus_message*)> append;
    const char* errorName;
  };
  const Case cases[] = {
      {"a number among the arguments", contract::runExecutableMethod,
       [](sd_bus_message* m) { return sd_bus_message_append(m, "sax", "/usr/bin/cpuctl", 1, std::int64_t{5}); },
       SD_BUS_ERROR_INVALID_ARGS},
      {"arguments missing", contract::runExecutableMethod,
       [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "/usr/bin/cpuctl"); }, SD_BUS_ERROR_INVALID_ARGS},
      {"input given to the method without input", contract::runExecutableMethod,
       [](sd_bus_message* m) {
         // The body becomes "sasay", which is right for the method with input but has one value
         // too many for the one called here.
         const int r = sd_bus_message_append(m, "sas", "/usr/bin/cpuctl", 0);
         return r < 0 ? r : sd_bus_message_append_array(m, 'y', "x", 1);
       },
       SD_BUS_ERROR_INVALID_ARGS},
      {"arguments to ping", contract::pingMethod, [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "x"); },
       SD_BUS_ERROR_INVALID_ARGS},
      {"a method the helper does not have", "RunAnything", noArguments, SD_BUS_ERROR_UNKNOWN_METHOD},
  };
  for (const Case& c : cases) {
    auto tool = std::make_shared<RecordingTool>();
    ServedConnection connection(tool);
    ASSERT_TRUE(connection.authenticate()) << c.name;
    // If such a call were answered, `errorName` would be empty and this comparison would fail.
    EXPECT_EQ(callHelper(connection.bus(), c.method, c.append, false).errorName, c.errorName) << c.name;
    EXPECT_TRUE(tool->received().empty()) << c.name;
  }
}

TEST(HelperInterface, IntrospectionNamesEveryArgumentAndReplyValue) {
  ServedConnection connection;
  ASSERT_TRUE(connection.authenticate());
  sd_bus_message* reply = nullptr;
  sd_bus_error error{};
  ASSERT_GE(sd_bus_call_method(connection.bus(), nullptr, contract::objectPath, "org.freedesktop.DBus.Introspectable",
                               "Introspect", &error, &reply, ""),
            0)
      << error.message;
  const char* xml = nullptr;
  ASSERT_GE(sd_bus_message_read(reply, "s", &xml), 0);
  // `xml` points into the reply, so the text is copied before the reply is released.
  const std::string text = xml;
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);

  // Builds the tag exactly as the introspection text spells it. The comparison is textual, so
  // attribute order, quotes and the closing "/>" all count.
  const auto arg = [](const char* type, const char* name, const char* direction) {
    return std::string("<arg type=\"") + type + "\" name=\"" + name + "\" direction=\"" + direction + "\"/>";
  };
  const std::vector<std::string> runReply = {arg("x", "status", "out"), arg("ay", "standardOutput", "out"),
                                             arg("ay", "standardError", "out")};
  struct Method {
    const char* name;
    std::vector<std::string> arguments;  // in their order, then the reply's
  };
  std::vector<Method> methods = {
      {contract::pingMethod, {}},
      {contract::runExecutableMethod, {arg("s", "path", "in"), arg("as", "arguments", "in")}},
      {contract::runExecutableWithInputMethod,
       {arg("s", "path", "in"), arg("as", "arguments", "in"), arg("ay", "standardInput", "in")}},
  };
  // Both run methods return the same three values, expected after the input arguments. The indexes
  // 1 and 2 rely on the order of the table above, where ping, which has no arguments, comes first.
  methods[1].arguments.insert(methods[1].arguments.end(), runReply.begin(), runReply.end());
  methods[2].arguments.insert(methods[2].arguments.end(), runReply.begin(), runReply.end());

  // The closing quote and bracket in the search text keep an interface whose name merely begins
  // the same from matching. Methods are then looked up from this position on, past any interfaces
  // listed earlier.
  const std::size_t interface = text.find(std::string("<interface name=\"") + contract::interfaceName + "\">");
  ASSERT_NE(interface, std::string::npos) << text;
  for (const Method& method : methods) {
    const std::size_t begin = text.find(std::string("<method name=\"") + method.name + "\">", interface);
    ASSERT_NE(begin, std::string::npos) << method.name << "\n" << text;
    // The second argument of `substr` is a length, hence the subtraction of `begin`. Cutting at
    // the method's end tag keeps the arguments of the next method out.
    const std::string block = text.substr(begin, text.find("</method>", begin) - begin);
    std::vector<std::string> found;
    // Collects the argument tags in the order they appear. Adding 2 to the end position takes in
    // the "/>" itself, and searching from `at + 1` steps past the tag just found.
    for (std::size_t at = block.find("<arg "); at != std::string::npos; at = block.find("<arg ", at + 1)) {
      found.push_back(block.substr(at, block.find("/>", at) + 2 - at));
    }
    EXPECT_EQ(found, method.arguments) << method.name << "\n" << block;
  }
}

TEST(HelperInterface, HelloIsAnswered) {
  ServedConnection connection;
  ASSERT_TRUE(connection.authenticate());
  sd_bus_message* reply = nullptr;
  sd_bus_error error{};
  // On a message bus the daemon answers this call. Here the peer talks directly to the served
  // connection, so the answer has to come from that side.
  ASSERT_GE(sd_bus_call_method(connection.bus(), nullptr, "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello",
                               &error, &reply, ""),
            0);
  const char* name = nullptr;
  ASSERT_GE(sd_bus_message_read(reply, "s", &name), 0);
  // The name has the form of a bus's unique connection names. It is compared before the reply that
  // owns it is released.
  EXPECT_STREQ(name, ":1.1");
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
}

}  // namespace
}  // namespace ulmik::service
