// libulmik-client's two ways in, each against a stand-in: through the
// installed client (a fake client program that writes chosen frames), and
// in-process (a small sd-bus server in this test playing the helper). The
// reply frame's reader on its own, byte by byte. Every through-client call
// must leave no child, no descriptor and no changed signal state behind.
#include <dirent.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers)
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ulmik/client.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <ulmik/client.hpp>
#include <vector>

#include "client/reply_frame.h"
#include "client/through_client.h"
#include "contract/helper_contract.h"
#include "one_connection_server.h"
#include "platform/ipc/client_call.h"
#include "platform/ipc/dbus_message.h"

// Allocations of this thread while counting (-1: not counting). A
// sanitizer's runtime brings its own operator new, so those builds count
// nothing and skip the test that needs it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ULMIK_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ULMIK_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef ULMIK_COUNTS_ALLOCATIONS
#define ULMIK_COUNTS_ALLOCATIONS 1
#endif

namespace {
thread_local int allocationsCounted = -1;
}  // namespace

#if ULMIK_COUNTS_ALLOCATIONS
// Not inlined: GCC would then see free() meet a pointer from operator new.
__attribute__((noinline)) void* operator new(std::size_t size) {
  if (allocationsCounted >= 0) {
    ++allocationsCounted;
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* memory) noexcept { std::free(memory); }
__attribute__((noinline)) void operator delete(void* memory, std::size_t /*size*/) noexcept { std::free(memory); }
#endif

namespace ulmik::client {
namespace {

// --- The frame reader ---

std::string runFrame(std::int64_t status, const std::string& out, const std::string& err) {
  return encodeRunHead(status, out.size()) + out + encodeLength(err.size()) + err;
}

TEST(ReplyFrame, WholeFramesDecodeAlsoByteByByte) {
  const std::string run = runFrame(-1, std::string("o\0ut", 4), "policy_denied");
  for (const bool byteByByte : {false, true}) {
    FrameReader reader;
    if (byteByByte) {
      for (const char c : run) {
        ASSERT_TRUE(reader.feed(std::string_view(&c, 1)));
      }
    } else {
      ASSERT_TRUE(reader.feed(run));
    }
    ASSERT_TRUE(reader.complete()) << reader.problem();
    const auto result = std::get<ipc::RunResult>(reader.take());
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.standardOutput, std::string("o\0ut", 4));
    EXPECT_EQ(result.standardError, "policy_denied");
  }
  FrameReader ping;
  ASSERT_TRUE(ping.feed(encodePingFrame()));
  EXPECT_TRUE(ping.complete());
  EXPECT_TRUE(std::holds_alternative<PingAnswered>(ping.take()));
  FrameReader failure;
  ASSERT_TRUE(failure.feed(encodeFailureFrame(ULMIK_CLIENT_NOT_ADMITTED, "why")));
  ASSERT_TRUE(failure.complete());
  const auto frame = std::get<FailureFrame>(failure.take());
  EXPECT_EQ(frame.code, ULMIK_CLIENT_NOT_ADMITTED);
  EXPECT_EQ(frame.message, "why");
}

TEST(ReplyFrame, EveryTruncationIsAnErrorNotAFrame) {
  const std::string run = runFrame(7, "output", "error");
  for (std::size_t length = 0; length < run.size(); ++length) {
    FrameReader reader;
    reader.feed(run.substr(0, length));
    EXPECT_FALSE(reader.complete()) << length;
    EXPECT_EQ(reader.problem(),
              length == 0 ? "no reply" : "the reply ended early, after " + std::to_string(length) + " bytes");
  }
}

TEST(ReplyFrame, BrokenFramesSayWhyBeforeKeepingAnything) {
  struct Case {
    std::string bytes;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {encodeRunHead(0, 1ULL << 62U),
       "claims 4611686018427387904 bytes of output, more than one reply can carry (64 MiB)"},
      {encodeRunHead(0, maximumStreamSize + 1), "more than one reply can carry (64 MiB)"},
      {encodeRunHead(0, 0) + encodeLength(maximumStreamSize + 1), "more than one reply can carry (64 MiB)"},
      {"ulmke" + std::string(1, '\x02') + encodeLength(maximumMessageSize + 1), "bytes of message"},
      {"ulmkx", "a reply of unknown kind"},
      {"hello, world", "not a reply of the helper client"},
      {encodePingFrame() + "x", "bytes after the end of the reply"},
  };
  for (const Case& c : cases) {
    FrameReader reader;
    EXPECT_FALSE(reader.feed(c.bytes)) << c.problem;
    EXPECT_FALSE(reader.complete());
    EXPECT_NE(reader.problem().find(c.problem), std::string::npos) << reader.problem();
  }
  // Both streams within their own limit, together over one reply's.
  FrameReader reader;
  ASSERT_TRUE(reader.feed(encodeRunHead(0, maximumStreamSize)));
  ASSERT_TRUE(reader.feed(std::string(maximumStreamSize, 'x')));
  EXPECT_FALSE(reader.feed(encodeLength(maximumReplySize - maximumStreamSize + 1)));
  EXPECT_NE(reader.problem().find("in all, more than one reply can carry (127 MiB)"), std::string::npos)
      << reader.problem();
}

// --- Through the client ---

std::vector<std::string> openDescriptors() {
  std::vector<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.push_back(entry.path().filename());
  }
  return fds;
}

// No zombie, no descriptor, no changed SIGPIPE disposition after a call.
class ThroughClient : public testing::Test {
 protected:
  void SetUp() override {
    descriptors_ = openDescriptors();
    ::sigaction(SIGPIPE, nullptr, &sigpipe_);
  }
  void TearDown() override {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "a child was left behind";
    EXPECT_EQ(openDescriptors().size(), descriptors_.size()) << "a descriptor was left open";
    struct sigaction now {};
    ::sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, sigpipe_.sa_handler);
  }

 private:
  std::vector<std::string> descriptors_;
  struct sigaction sigpipe_ {};
};

Answer run(const std::string& path, std::optional<std::string> input = std::nullopt,
           std::vector<std::string> arguments = {}) {
  return callThroughClient(FAKE_CLIENT_PATH, ipc::RunCall{path, std::move(arguments), std::move(input)});
}

TEST_F(ThroughClient, RepliesAndRefusals) {
  struct Case {
    std::string path;
    ulmik_client_error_code code;
    std::string message;  // contained in the error's message
  };
  const std::vector<Case> cases = {
      {"/truncated", ULMIK_CLIENT_CALL_FAILED, "the reply ended early, after 31 bytes (it exited with status 0)"},
      {"/huge", ULMIK_CLIENT_CALL_FAILED, "more than one reply can carry (64 MiB)"},
      {"/garbage", ULMIK_CLIENT_CALL_FAILED, "not a reply of the helper client"},
      {"/extra", ULMIK_CLIENT_CALL_FAILED, "bytes after the end of the reply"},
      {"/killed", ULMIK_CLIENT_CALL_FAILED, "(it was ended by signal 9)"},
      {"/refuse", ULMIK_CLIENT_CLIENT_FAILED, "ulmik-helper-client: not running with the group: a reason"},
      {"/failure/1", ULMIK_CLIENT_HELPER_NOT_RUNNING, "the fake's failure"},
      {"/failure/2", ULMIK_CLIENT_NOT_ADMITTED, "the fake's failure"},
      {"/failure/200", ULMIK_CLIENT_CALL_FAILED, "the fake's failure"},
  };
  for (const Case& c : cases) {
    const Answer answer = run(c.path);
    EXPECT_EQ(answer.code, c.code) << c.path << ": " << answer.message;
    EXPECT_NE(answer.message.find(c.message), std::string::npos) << c.path << ": " << answer.message;
  }
  const Answer missing = callThroughClient("/nonexistent/ulmik-helper-client", ipc::PingCall{});
  EXPECT_EQ(missing.code, ULMIK_CLIENT_CLIENT_FAILED);
  EXPECT_EQ(missing.message,
            "cannot start the helper client /nonexistent/ulmik-helper-client: No such file or directory");
}

// With a gate the client is started with --wait-stdin, and the gate runs
// while it waits for its standard input to end (seen blocked in read(0)),
// with or without input of its own; the reply comes after the gate.
TEST_F(ThroughClient, TheClientWaitsForTheGate) {
  for (const std::optional<std::string>& input : {std::optional<std::string>(), std::optional<std::string>("in")}) {
    pid_t gated = -1;
    bool waitingAtGate = false;
    const StartGate gate = [&](pid_t client) {
      gated = client;
      for (int tries = 0; tries < 1000 && !waitingAtGate; ++tries) {
        std::ifstream syscall("/proc/" + std::to_string(client) + "/syscall");
        std::string number;
        std::string descriptor;
        syscall >> number >> descriptor;
        waitingAtGate = number == "0" && descriptor == "0x0";
        if (!waitingAtGate) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    };
    const Answer answer =
        callThroughClient(FAKE_CLIENT_PATH, ipc::RunCall{"/reply", {"a"}, input}, throughClientTimeout, gate);
    EXPECT_GT(gated, 0);
    EXPECT_TRUE(waitingAtGate) << "the client was not waiting for its input while the gate ran";
    ASSERT_EQ(answer.code, ULMIK_CLIENT_OK) << answer.message;
    EXPECT_EQ(answer.result.standardOutput, "waited out:/reply a|" + input.value_or(""));
  }
}

TEST_F(ThroughClient, CApiCarriesTheReplyAndItsMarker) {
  const char* arguments[] = {"a", "-b"};
  ulmik_client_reply reply{};
  ulmik_client_error error{};
  ASSERT_EQ(ulmik_client_run_with_input(FAKE_CLIENT_PATH, "/reply", arguments, 2, "in\0put", 6, &reply, &error),
            ULMIK_CLIENT_OK)
      << error.message;
  EXPECT_EQ(reply.status, 3);
  EXPECT_EQ(reply.marker, ULMIK_MARKER_NONE);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply.standard_output), reply.standard_output_size),
            std::string("out:/reply a -b|in\0put", 22));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply.standard_error), reply.standard_error_size), "err");
  ulmik_client_reply_free(&reply);
  EXPECT_EQ(reply.standard_output, nullptr);

  const std::vector<std::pair<std::string, ulmik_marker>> markers = {
      {std::string(contract::policyDeniedMarker), ULMIK_MARKER_POLICY_DENIED},
      {std::string(contract::executableNotFoundMarker), ULMIK_MARKER_EXECUTABLE_NOT_FOUND},
      {std::string(contract::helperTimeoutMarker), ULMIK_MARKER_HELPER_TIMEOUT},
      {std::string(contract::outputTooLargeMarker), ULMIK_MARKER_OUTPUT_TOO_LARGE},
      // Numbered after the launch failure: numbers given out never change.
      {std::string(contract::notAuthorizedMarker), ULMIK_MARKER_NOT_AUTHORIZED},
      {"cannot start: Permission denied", ULMIK_MARKER_LAUNCH_FAILED},
  };
  for (const auto& [bytes, marker] : markers) {
    ASSERT_EQ(ulmik_client_run(FAKE_CLIENT_PATH, ("/marker/" + bytes).c_str(), nullptr, 0, &reply, &error),
              ULMIK_CLIENT_OK);
    EXPECT_EQ(reply.status, -1);
    EXPECT_EQ(reply.marker, marker) << bytes;
    EXPECT_EQ(ulmik_marker_name(marker), marker != ULMIK_MARKER_LAUNCH_FAILED ? bytes : "");
    EXPECT_STRNE(ulmik_marker_explanation(marker), "");
    ulmik_client_reply_free(&reply);
  }
  EXPECT_EQ(ulmik_client_ping(FAKE_CLIENT_PATH, &error), ULMIK_CLIENT_OK);
  EXPECT_EQ(ulmik_client_run(FAKE_CLIENT_PATH, nullptr, nullptr, 0, &reply, &error), ULMIK_CLIENT_INVALID_ARGUMENT);
}

TEST_F(ThroughClient, ACientThatLeavesWithoutReadingItsInputCostsNoSignal) {
  const Answer answer = run("/unread", std::string(16U * 1024 * 1024, 'x'));
  EXPECT_EQ(answer.code, ULMIK_CLIENT_OK) << answer.message;
}

TEST_F(ThroughClient, TheClientInheritsNothingOfTheCaller) {
  // A caller that ignores SIGPIPE and blocks a signal, with a descriptor
  // open without close-on-exec: the client gets defaults and 0-2 only.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t block;
  sigset_t before;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &before);
  const int stray = ::dup(STDERR_FILENO);
  const Answer answer = run("/inherited");
  ::close(stray);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_EQ(answer.code, ULMIK_CLIENT_OK) << answer.message;
  EXPECT_EQ(answer.result.standardOutput, "fds 0 1 2 sigpipe default blocked none");
}

// The deadline bounds the whole call: a client that keeps its streams open
// without answering, and one that closes them and lingers, are both killed
// and reaped at it.
TEST_F(ThroughClient, AClientWithoutAnswerIsKilledAtTheDeadline) {
  const auto deadline = std::chrono::milliseconds(500);
  for (const char* path : {"/sleep", "/linger"}) {
    const auto start = std::chrono::steady_clock::now();
    const Answer answer = callThroughClient(FAKE_CLIENT_PATH, ipc::RunCall{path, {}, std::nullopt}, deadline);
    EXPECT_LT(std::chrono::steady_clock::now() - start, deadline + std::chrono::seconds(1)) << path;
    EXPECT_EQ(answer.code, ULMIK_CLIENT_NO_REPLY_IN_TIME) << path;
    EXPECT_NE(answer.message.find("no reply from the helper client within"), std::string::npos) << answer.message;
  }
}

void reapEveryChild(int /*signal*/) {
  const int saved = errno;
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

// A caller whose SIGCHLD disposition reaps the client before the library
// can: a whole frame still makes the answer, the deadline still holds, and
// nothing but the client is ever signalled (the kill goes through a pidfd).
TEST_F(ThroughClient, ACallerThatReapsItsChildrenItself) {
  struct Caller {
    const char* name;
    void (*handler)(int);
  };
  struct Case {
    const char* path;
    ulmik_client_error_code code;
    std::string message;  // contained in the error's message
  };
  const std::vector<Case> cases = {
      {"/reply", ULMIK_CLIENT_OK, ""},
      {"/linger", ULMIK_CLIENT_NO_REPLY_IN_TIME, "no reply from the helper client within"},
      {"/truncated", ULMIK_CLIENT_CALL_FAILED, "the reply ended early, after 31 bytes"},
  };
  const auto deadline = std::chrono::milliseconds(500);
  for (const Caller& caller : {Caller{"SIGCHLD ignored", SIG_IGN}, Caller{"reaps every child", reapEveryChild}}) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = caller.handler;
    ::sigaction(SIGCHLD, &action, &previous);
    for (const Case& c : cases) {
      const auto start = std::chrono::steady_clock::now();
      const Answer answer = callThroughClient(FAKE_CLIENT_PATH, ipc::RunCall{c.path, {"a"}, std::nullopt}, deadline);
      EXPECT_LT(std::chrono::steady_clock::now() - start, deadline + std::chrono::seconds(1));
      EXPECT_EQ(answer.code, c.code) << caller.name << ", " << c.path << ": " << answer.message;
      EXPECT_NE(answer.message.find(c.message), std::string::npos) << answer.message;
      if (c.code == ULMIK_CLIENT_OK) {
        EXPECT_EQ(answer.result.standardOutput, "out:/reply a|");
      }
    }
    ::sigaction(SIGCHLD, &previous, nullptr);
  }
}

// Words D-Bus cannot carry are refused before the call, by both ways in,
// saying which word and why (sd-bus would say only "Invalid argument").
TEST_F(ThroughClient, WordsThatAreNoDbusStringAreRefusedByName) {
  struct Case {
    std::string path;
    std::vector<std::string> arguments;
    std::string message;  // empty: carried
  };
  const std::string notUtf8 = " is not valid UTF-8: D-Bus strings must be";
  const std::vector<Case> cases = {
      {"/reply", {"list", "\xff"}, "argument 2" + notUtf8},
      {"/usr/bin/\xc3", {}, "the path" + notUtf8},            // a character cut short
      {"/reply", {"\xc0\x80"}, "argument 1" + notUtf8},       // an overlong NUL
      {"/reply", {"x\xed\xa0\x80"}, "argument 1" + notUtf8},  // a UTF-16 surrogate
      {"/reply", {"\xf4\x90\x80\x80"}, "argument 1" + notUtf8},
      {"/reply",
       {"a", "b", "\xef\xbf\xbe"},
       "argument 3 contains the Unicode noncharacter U+FFFE, which D-Bus strings cannot carry"},
      {"/reply", {"\xef\xb7\x90"}, "argument 1 contains the Unicode noncharacter U+FDD0"},
      {"/reply", {"\xf4\x8f\xbf\xbf"}, "argument 1 contains the Unicode noncharacter U+10FFFF"},
      {"/reply", {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\x7f\x01"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<const char*> arguments;
    for (const std::string& argument : c.arguments) {
      arguments.push_back(argument.c_str());
    }
    ulmik_client_reply reply{};
    ulmik_client_error error{};
    const ulmik_client_error_code through =
        ulmik_client_run(FAKE_CLIENT_PATH, c.path.c_str(), arguments.data(), arguments.size(), &reply, &error);
    ulmik_client_reply_free(&reply);
    if (c.message.empty()) {
      EXPECT_EQ(through, ULMIK_CLIENT_OK) << error.message;
      continue;
    }
    EXPECT_EQ(through, ULMIK_CLIENT_INVALID_ARGUMENT) << c.message;
    EXPECT_TRUE(std::string_view(error.message).starts_with(c.message)) << error.message;

    // In-process: refused before a byte is sent, so no helper is needed.
    std::array<int, 2> ends{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
    error = {};
    EXPECT_EQ(
        ulmik_client_run_on(ends[0], c.path.c_str(), arguments.data(), arguments.size(), nullptr, 0, &reply, &error),
        ULMIK_CLIENT_INVALID_ARGUMENT);
    EXPECT_TRUE(std::string_view(error.message).starts_with(c.message)) << error.message;
    char byte = 0;
    EXPECT_EQ(::read(ends[1], &byte, 1), 0) << "something was sent";
    ::close(ends[1]);
  }
}

// The check agrees with sd-bus, which is what would refuse the word: on
// code points of every plane (surrogates included, encoded as UTF-8
// would), every two-byte sequence, and each lead byte with every second.
TEST(ClientWords, TheCheckAgreesWithSdBus) {
  std::array<int, 2> ends{};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
  sd_bus* bus = nullptr;
  ASSERT_GE(sd_bus_new(&bus), 0);
  ASSERT_GE(sd_bus_set_fd(bus, ends[0], ends[0]), 0);
  ASSERT_GE(sd_bus_start(bus), 0);
  const auto sdBusTakes = [&](const std::string& text) {
    sd_bus_message* message = nullptr;
    EXPECT_GE(sd_bus_message_new_method_call(bus, &message, nullptr, "/a", "a.b", "C"), 0);
    const int r = sd_bus_message_append_basic(message, 's', text.c_str());
    sd_bus_message_unref(message);
    return r >= 0;
  };
  const auto encode = [](char32_t c) {
    std::string bytes;
    const auto put = [&](unsigned value) { bytes += static_cast<char>(value); };
    if (c < 0x80) {
      put(c);
    } else if (c < 0x800) {
      put(0xC0U | (c >> 6U));
      put(0x80U | (c & 0x3FU));
    } else if (c < 0x10000) {
      put(0xE0U | (c >> 12U));
      put(0x80U | ((c >> 6U) & 0x3FU));
      put(0x80U | (c & 0x3FU));
    } else {
      put(0xF0U | (c >> 18U));
      put(0x80U | ((c >> 12U) & 0x3FU));
      put(0x80U | ((c >> 6U) & 0x3FU));
      put(0x80U | (c & 0x3FU));
    }
    return bytes;
  };
  std::vector<std::string> texts;
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    // The whole first plane; of the others their ends, where the
    // noncharacters are, and a sample between.
    if (c < 0x10000 || (c & 0xFFFFU) < 0x100U || (c & 0xFFFFU) >= 0xFF00U || c % 97 == 0) {
      texts.push_back(encode(c));
    }
  }
  for (unsigned first = 1; first < 256; ++first) {
    for (unsigned second = 1; second < 256; ++second) {
      texts.push_back({static_cast<char>(first), static_cast<char>(second)});
      if (first >= 0xE0) {
        texts.push_back({static_cast<char>(first), static_cast<char>(second), '\x80', '\x80'});
      }
    }
  }
  std::size_t disagreements = 0;
  for (const std::string& text : texts) {
    const bool ours = !ipc::dbus::whyNotDbusString(text, "it");
    if (ours != sdBusTakes(text) && ++disagreements <= 5) {
      ADD_FAILURE() << "sd-bus " << (ours ? "refuses" : "takes") << " the bytes " << testing::PrintToString(text);
    }
  }
  EXPECT_EQ(disagreements, 0U);
  sd_bus_close_unref(bus);  // nothing to flush: no message was sent
  ::close(ends[1]);
}

TEST_F(ThroughClient, CxxWrapper) {
  const HelperClient helper(FAKE_CLIENT_PATH);
  EXPECT_TRUE(helper.ping());
  const auto reply = helper.run("/reply", {"x"}, std::string("secret"));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->standardOutput, "out:/reply x|secret");
  EXPECT_FALSE(reply->failed());
  const auto denied = helper.run("/marker/policy_denied", {});
  ASSERT_TRUE(denied);
  EXPECT_TRUE(denied->failed());
  EXPECT_EQ(denied->explanation(), "policy_denied: refused by the helper's command policy");
  const auto refused = helper.run("/failure/2", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ULMIK_CLIENT_NOT_ADMITTED);

  // A std::string with a NUL is refused, never cut short at it.
  const std::vector<std::pair<Result<Reply>, std::string>> cut = {
      {helper.run(std::string("/reply\0/x", 9), {}), "the path"},
      {helper.run("/reply", {"a", std::string("b\0c", 3)}), "argument 2"},
      {helper.run("/reply", {std::string(1, '\0')}, std::string("in\0put", 6)), "argument 1"},
  };
  for (const auto& [answer, what] : cut) {
    ASSERT_FALSE(answer) << what;
    EXPECT_EQ(answer.error().code, ULMIK_CLIENT_INVALID_ARGUMENT);
    EXPECT_EQ(answer.error().message, what + " contains a NUL byte: D-Bus strings cannot");
  }
}

// --- In-process, against a fake helper ---

// The helper's three methods: Run answers status = number of arguments,
// output = path and arguments, error = the input; a path /marker/NAME gets
// the failure reply (-1, empty, NAME).
int onRun(sd_bus_message* call, void* /*data*/, sd_bus_error* /*error*/) {
  const char* path = nullptr;
  if (sd_bus_message_read(call, "s", &path) < 0) {
    return -EINVAL;
  }
  char** arguments = nullptr;
  if (sd_bus_message_read_strv(call, &arguments) < 0) {
    return -EINVAL;
  }
  std::string out = path;
  std::int64_t count = 0;
  for (char** a = arguments; a != nullptr && *a != nullptr; ++a, ++count) {
    out += std::string(" ") + *a;
    std::free(*a);
  }
  std::free(static_cast<void*>(arguments));
  const void* input = nullptr;
  std::size_t inputSize = 0;
  if (sd_bus_message_has_signature(call, "sasay") != 0) {
    sd_bus_message_read_array(call, 'y', &input, &inputSize);
  }
  std::string err(static_cast<const char*>(input), inputSize);
  if (std::string_view(path).starts_with("/marker/")) {
    err = std::string(path).substr(8);
    out.clear();
    count = -1;
  }
  sd_bus_message* reply = nullptr;
  sd_bus_message_new_method_return(call, &reply);
  sd_bus_message_append(reply, "x", count);
  sd_bus_message_append_array(reply, 'y', out.data(), out.size());
  sd_bus_message_append_array(reply, 'y', err.data(), err.size());
  const int r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int onPing(sd_bus_message* call, void* /*data*/, sd_bus_error* /*error*/) {
  return sd_bus_reply_method_return(call, "");
}

const sd_bus_vtable fakeTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD(contract::pingMethod, "", "", onPing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD(contract::runExecutableMethod, "sas", "xayay", onRun, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD(contract::runExecutableWithInputMethod, "sasay", "xayay", onRun, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Takes a ping and keeps the caller waiting past its deadline.
int onSlowPing(sd_bus_message* /*call*/, void* /*data*/, sd_bus_error* /*error*/) {
  std::this_thread::sleep_for(std::chrono::seconds(3));
  return 0;
}

const sd_bus_vtable slowTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD(contract::pingMethod, "", "", onSlowPing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

enum class Behaviour { serve, closeAtOnce, silent };

void serve(int fd, const sd_bus_vtable* table) {
  sd_bus* bus = nullptr;
  sd_id128_t id{};
  if (sd_bus_new(&bus) < 0 || sd_id128_randomize(&id) < 0 || sd_bus_set_fd(bus, fd, fd) < 0 ||
      sd_bus_set_server(bus, 1, id) < 0 ||
      sd_bus_add_object_vtable(bus, nullptr, contract::objectPath, contract::interfaceName, table, nullptr) < 0 ||
      sd_bus_start(bus) < 0) {
    sd_bus_flush_close_unref(bus);
    return;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      break;
    }
    if (r == 0 && sd_bus_wait(bus, 100000) < 0) {
      break;
    }
  }
  sd_bus_flush_close_unref(bus);
}

// Listens at a path of its own and answers one connection as `behaviour` says.
class FakeHelper {
 public:
  explicit FakeHelper(Behaviour behaviour)
      : server_("fake", [behaviour](int connection) {
          if (behaviour == Behaviour::closeAtOnce) {
            ::close(connection);
          } else {
            // The bus owns and closes the connection.
            serve(connection, behaviour == Behaviour::serve ? fakeTable : slowTable);
          }
        }) {}
  [[nodiscard]] const char* path() const { return server_.path(); }

 private:
  test_support::OneConnectionServer server_;
};

TEST(InProcess, CallsOverAConnectionOfOurOwn) {
  struct Case {
    std::string path;
    std::vector<const char*> arguments;
    std::optional<std::string> input;
    std::int64_t status;
    ulmik_marker marker;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/cpuctl", {"list"}, std::nullopt, 1, ULMIK_MARKER_NONE, "/usr/bin/cpuctl list", ""},
      {"/usr/sbin/diskutil",
       {"a", "b"},
       std::string("pass\0word", 9),
       2,
       ULMIK_MARKER_NONE,
       "/usr/sbin/diskutil a b",
       std::string("pass\0word", 9)},
      {"/x", {}, std::string(), 0, ULMIK_MARKER_NONE, "/x", ""},
      {"/marker/helper_timeout", {}, std::nullopt, -1, ULMIK_MARKER_HELPER_TIMEOUT, "", "helper_timeout"},
  };
  for (const Case& c : cases) {
    const FakeHelper helper(Behaviour::serve);
    int connection = -1;
    ulmik_client_error error{};
    ASSERT_EQ(ulmik_client_connect(helper.path(), &connection, &error), ULMIK_CLIENT_OK) << error.message;
    ulmik_client_reply reply{};
    ASSERT_EQ(ulmik_client_run_on(connection, c.path.c_str(), c.arguments.data(), c.arguments.size(),
                                  c.input ? c.input->data() : nullptr, c.input ? c.input->size() : 0, &reply, &error),
              ULMIK_CLIENT_OK)
        << error.message;
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.marker, c.marker) << c.path;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply.standard_output), reply.standard_output_size), c.out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply.standard_error), reply.standard_error_size), c.err);
    ulmik_client_reply_free(&reply);
  }
  const FakeHelper helper(Behaviour::serve);
  auto connection = Connection::open(helper.path());
  ASSERT_TRUE(connection) << connection.error().message;
  EXPECT_TRUE(std::move(*connection).ping());
}

// A setgid caller holds its group around the connect, so a failed connect
// must run nothing but socket() and connect(): its text is copied into the
// caller's buffer, and the C++ Attempt makes its Error only in take().
TEST(InProcess, AFailedConnectAllocatesNothing) {
  if (!ULMIK_COUNTS_ALLOCATIONS) {
    GTEST_SKIP() << "a sanitizer's runtime owns operator new";
  }
  const std::string missing = std::filesystem::temp_directory_path() / "ulmik-no-helper-listens-at-this-path.sock";
  const std::string tooLong = "/run/" + std::string(200, 'x');
  int connection = -1;
  ulmik_client_error notRunning{};
  ulmik_client_error unreachable{};
  allocationsCounted = 0;
  const ulmik_client_error_code notRunningCode = ulmik_client_connect(missing.c_str(), &connection, &notRunning);
  const ulmik_client_error_code unreachableCode = ulmik_client_connect(tooLong.c_str(), &connection, &unreachable);
  const ulmik_client_error_code noErrorWanted = ulmik_client_connect(missing.c_str(), &connection, nullptr);
  Connection::Attempt attempt = Connection::connect(missing.c_str());
  const int allocations = std::exchange(allocationsCounted, -1);
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(notRunningCode, ULMIK_CLIENT_HELPER_NOT_RUNNING);
  EXPECT_EQ(notRunning.code, ULMIK_CLIENT_HELPER_NOT_RUNNING);
  EXPECT_EQ(std::string(notRunning.message), "the helper is not running: no socket at " + missing);
  EXPECT_EQ(unreachableCode, ULMIK_CLIENT_CALL_FAILED);
  EXPECT_EQ(std::string(unreachable.message), "cannot reach the helper at " + tooLong + ": File name too long");
  EXPECT_EQ(noErrorWanted, ULMIK_CLIENT_HELPER_NOT_RUNNING);
  const Result<Connection> taken = std::move(attempt).take();
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, ULMIK_CLIENT_HELPER_NOT_RUNNING);
  EXPECT_EQ(taken.error().message, "the helper is not running: no socket at " + missing);
}

TEST(InProcess, TheCxxConnectionInTwoSteps) {
  const std::size_t descriptors = openDescriptors().size();
  {
    const FakeHelper helper(Behaviour::serve);
    Result<Connection> connection = Connection::connect(helper.path()).take();
    ASSERT_TRUE(connection) << connection.error().message;
    const Result<Reply> listed = std::move(*connection).run("/usr/bin/cpuctl", {"list"});
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(listed->standardOutput, "/usr/bin/cpuctl list");
  }
  {
    // Refused before the call, and the connection still taken and closed.
    const FakeHelper helper(Behaviour::serve);
    Result<Connection> connection = Connection::open(helper.path());
    ASSERT_TRUE(connection) << connection.error().message;
    const Result<Reply> refused = std::move(*connection).run("/usr/bin/cpuctl", {std::string("li\0st", 5)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ULMIK_CLIENT_INVALID_ARGUMENT);
    EXPECT_EQ(refused.error().message, "argument 1 contains a NUL byte: D-Bus strings cannot");
  }
  {
    // An attempt never taken closes its descriptor.
    const FakeHelper helper(Behaviour::closeAtOnce);
    const Connection::Attempt attempt = Connection::connect(helper.path());
  }
  EXPECT_EQ(openDescriptors().size(), descriptors);
}

// A listener that never accepts, whose queue of connections waiting to be
// accepted is full: a helper a flood out-paces, or one that is stopped.
class FullQueue {
 public:
  explicit FullQueue(const std::string& name) : listener_("full-" + name, 0) {
    for (int i = 0; listener_.listening() && i < 64; ++i) {
      process::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (::connect(fd.get(), listener_.address(), test_support::TemporaryListener::addressSize()) != 0) {
        full_ = errno == EAGAIN && !queued_.empty();
        break;
      }
      queued_.push_back(std::move(fd));
    }
  }

  [[nodiscard]] bool full() const { return full_; }
  [[nodiscard]] const char* path() const { return listener_.path(); }
  // Room for one connection more.
  void acceptOne() { accepted_.emplace_back(::accept4(listener_.socket(), nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  test_support::TemporaryListener listener_;
  std::vector<process::UniqueFd> queued_;
  std::vector<process::UniqueFd> accepted_;
  bool full_ = false;
};

// The connect ends at its bound and says the helper is busy, where it
// waited for as long as the queue stayed full.
TEST(InProcess, AFullQueueOfWaitingConnectionsEndsTheConnectAtItsBound) {
  FullQueue queue("bound");
  ASSERT_TRUE(queue.full()) << "invalid set-up: the queue did not fill";
  const ipc::ConnectOutcome connected = ipc::connectToHelper(queue.path(), std::chrono::milliseconds(200));
  EXPECT_FALSE(connected.socket);
  EXPECT_EQ(connected.error, EAGAIN);
  const ipc::CallOutcome explained = ipc::explainConnectFailure(connected.error, queue.path());
  EXPECT_EQ(explained.failure, ipc::CallFailure::notAdmitted);
  EXPECT_EQ(explained.problem,
            "the helper is busy or not responding: its queue of connections waiting to be accepted stayed full until "
            "the connect timed out; try again later");

  // Once there is room, the connection is made, and leaves with no send
  // timeout of its own.
  queue.acceptOne();
  const ipc::ConnectOutcome later = ipc::connectToHelper(queue.path(), std::chrono::milliseconds(200));
  ASSERT_TRUE(later.socket) << later.error;
  timeval timeout{1, 1};
  socklen_t size = sizeof timeout;
  ASSERT_EQ(::getsockopt(later.socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, &size), 0);
  EXPECT_EQ(timeout.tv_sec, 0);
  EXPECT_EQ(timeout.tv_usec, 0);
}

volatile sig_atomic_t usr1Handled = 0;

// SIGUSR1 handled (it counts) for the life of this object, with `flags`.
class Usr1Handler {
 public:
  explicit Usr1Handler(int flags) {
    struct sigaction handler {};
    handler.sa_handler = [](int) { usr1Handled = 1; };
    handler.sa_flags = flags;
    installed_ = ::sigaction(SIGUSR1, &handler, &previous_) == 0;
    usr1Handled = 0;
  }
  ~Usr1Handler() {
    if (installed_) {
      ::sigaction(SIGUSR1, &previous_, nullptr);
    }
  }
  Usr1Handler(const Usr1Handler&) = delete;
  Usr1Handler& operator=(const Usr1Handler&) = delete;
  [[nodiscard]] bool installed() const { return installed_; }

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

// A thread making a connect to `path` bounded by `bound`; `done` once it
// returned.
struct ConnectingThread {
  ConnectingThread(const char* path, std::chrono::milliseconds bound)
      : thread([this, path, bound] {
          id = ::gettid();
          outcome = ipc::connectToHelper(path, bound);
          done = true;
        }) {}
  ~ConnectingThread() {
    if (thread.joinable()) {
      thread.join();
    }
  }
  ConnectingThread(const ConnectingThread&) = delete;
  ConnectingThread& operator=(const ConnectingThread&) = delete;

  // Whether the thread waits in connect() within `limit`.
  bool waitsInConnect(std::chrono::seconds limit) const {
    const auto inConnect = [this] {
      std::ifstream syscall("/proc/self/task/" + std::to_string(id.load()) + "/syscall");
      long number = -1;
      return static_cast<bool>(syscall >> number) && number == SYS_connect;
    };
    const auto until = std::chrono::steady_clock::now() + limit;
    while ((id.load() == 0 || !inConnect()) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return id.load() != 0 && inConnect();
  }
  [[nodiscard]] bool signal() const { return ::tgkill(::getpid(), id.load(), SIGUSR1) == 0; }

  std::atomic<pid_t> id{0};
  std::atomic<bool> done{false};
  ipc::ConnectOutcome outcome;
  std::thread thread;  // last: it starts once the rest is in place
};

// Under a bound, a signal ends the kernel's wait with EINTR (without one it
// restarts it): a handled signal, such as a host program's timer or child
// watch, with SA_RESTART or without, must not end the connect, which goes
// on for the time left.
TEST(InProcess, AHandledSignalWhileTheConnectWaitsDoesNotEndIt) {
  for (const int flags : {SA_RESTART, 0}) {
    SCOPED_TRACE(flags == 0 ? "handler without SA_RESTART" : "handler with SA_RESTART");
    FullQueue queue("signal");
    ASSERT_TRUE(queue.full()) << "invalid set-up: the queue did not fill";
    const Usr1Handler handler(flags);
    ASSERT_TRUE(handler.installed());
    ConnectingThread connecting(queue.path(), std::chrono::seconds(60));
    const bool waited = connecting.waitsInConnect(std::chrono::seconds(10));
    const bool sent = waited && connecting.signal();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sent && usr1Handled == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    queue.acceptOne();  // room: a connect still waiting is made now
    connecting.thread.join();
    ASSERT_TRUE(waited) << "invalid set-up: the thread never waited in connect()";
    ASSERT_TRUE(sent && usr1Handled == 1) << "invalid set-up: the signal was not handled";
    EXPECT_TRUE(connecting.outcome.socket)
        << "the signal ended the connect: " << std::strerror(connecting.outcome.error);
  }
}

// The time left after a signal is what remained of the bound, not the
// bound again: signals all along the wait do not stretch it.
TEST(InProcess, SignalsAllAlongTheWaitKeepTheConnectsDeadline) {
  FullQueue queue("signals");
  ASSERT_TRUE(queue.full()) << "invalid set-up: the queue did not fill";
  const Usr1Handler handler(SA_RESTART);
  ASSERT_TRUE(handler.installed());
  ConnectingThread connecting(queue.path(), std::chrono::milliseconds(300));
  ASSERT_TRUE(connecting.waitsInConnect(std::chrono::seconds(10)) || connecting.done)
      << "invalid set-up: the thread never waited in connect()";
  // Until it returns; a connect whose bound began again at each signal
  // would never return, so the signals stop after a minute.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int signals = 0;
  while (!connecting.done && std::chrono::steady_clock::now() < until) {
    signals += connecting.signal() ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool endedWhileSignalled = connecting.done.load();
  connecting.thread.join();
  EXPECT_TRUE(endedWhileSignalled) << "the connect outlasted a minute of signals (" << signals << ")";
  EXPECT_FALSE(connecting.outcome.socket);
  EXPECT_EQ(connecting.outcome.error, EAGAIN);
}

TEST(InProcess, ErrorsSayWhatWentWrong) {
  const std::string missing = std::filesystem::temp_directory_path() / "ulmik-no-such.sock";
  int connection = -1;
  ulmik_client_error error{};
  EXPECT_EQ(ulmik_client_connect(missing.c_str(), &connection, &error), ULMIK_CLIENT_HELPER_NOT_RUNNING);
  EXPECT_EQ(std::string(error.message), "the helper is not running: no socket at " + missing);
  EXPECT_EQ(connection, -1);

  {
    // A socket file nobody listens on any more.
    const std::string stale = std::filesystem::temp_directory_path() / "ulmik-stale.sock";
    std::filesystem::remove(stale);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    stale.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    EXPECT_EQ(ulmik_client_connect(stale.c_str(), &connection, &error), ULMIK_CLIENT_HELPER_NOT_RUNNING);
    EXPECT_EQ(std::string(error.message), "the helper is not running: nothing answers on " + stale);
    std::filesystem::remove(stale);
  }
  {
    const FakeHelper closing(Behaviour::closeAtOnce);
    ASSERT_EQ(ulmik_client_connect(closing.path(), &connection, &error), ULMIK_CLIENT_OK);
    EXPECT_EQ(ulmik_client_ping_on(connection, &error), ULMIK_CLIENT_NOT_ADMITTED);
    EXPECT_TRUE(std::string_view(error.message)
                    .starts_with("not admitted: the helper closed the connection; its journal says why"))
        << error.message;
  }
  {
    const FakeHelper silent(Behaviour::silent);
    ipc::ConnectOutcome connected = ipc::connectToHelper(silent.path());
    ASSERT_TRUE(connected.socket);
    const ipc::CallOutcome outcome = ipc::callHelper(std::move(connected.socket), ipc::PingCall{}, 1000000);
    EXPECT_EQ(outcome.failure, ipc::CallFailure::noReplyInTime);
    EXPECT_EQ(outcome.problem, "no reply within 1 seconds");
  }
}

}  // namespace
}  // namespace ulmik::client
