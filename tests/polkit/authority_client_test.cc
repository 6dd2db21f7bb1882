// The polkit client against a stand-in authority (fake_authority.cc) on a
// private dbus-daemon: what it sends (subject, action, details, flags, a
// cancellation id per check), how it reads each answer, and that a check
// nobody answers, or whose client goes away, is cancelled.
#include "platform/polkit/authority_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/unique_fd.h"
#include "service/polkit_authorizer.h"

namespace ulmik::polkit {
namespace {

using namespace std::chrono_literals;

// A process started by the test, with its first line of output; ended by
// its pid when the test is done.
struct Started {
  pid_t pid = -1;
  std::string firstLine;
};

Started start(const std::vector<std::string>& words) {
  int out[2];
  if (::pipe(out) != 0) {
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv;
    for (const std::string& w : words) {
      argv.push_back(const_cast<char*>(w.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    }
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') {
    line += c;
  }
  ::close(out[0]);
  return {pid, line};
}

void stop(pid_t pid) {
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
}

class AuthorityClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ulmik-polkit-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const std::string config = dir_ + "/bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << dir_ << "/bus</listen><auth>EXTERNAL</auth>"
                          << "<policy context=\"default\"><allow send_destination=\"*\"/><allow own=\"*\"/>"
                             "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    log_ = dir_ + "/calls";
    startBus();
  }

  // The bus and the stand-in authority on it; again after stopBus, at the
  // same path (and with another guid).
  void startBus() {
    const Started bus = start({"dbus-daemon", "--nofork", "--print-address", "--config-file=" + dir_ + "/bus.conf"});
    busPid_ = bus.pid;
    ASSERT_FALSE(bus.firstLine.empty()) << "invalid set-up: dbus-daemon did not start";
    address_ = bus.firstLine;
    const Started fake = start({FAKE_AUTHORITY_PATH, address_, log_});
    fakePid_ = fake.pid;
    ASSERT_EQ(fake.firstLine, "ready") << "invalid set-up: the stand-in authority did not start";
  }

  // COUNT signals to DESTINATION, there once this returns: the bus routes
  // a connection's messages in order, and has answered its GetId after
  // them.
  void sendSignalsTo(const std::string& destination, int count) const {
    sd_bus* raw = nullptr;
    ASSERT_GE(sd_bus_new(&raw), 0);
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus(raw, &sd_bus_flush_close_unref);
    ASSERT_GE(sd_bus_set_address(bus.get(), address_.c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(bus.get(), 1), 0);
    ASSERT_GE(sd_bus_start(bus.get()), 0);
    for (int i = 0; i < count; ++i) {
      sd_bus_message* signal = nullptr;
      ASSERT_GE(sd_bus_message_new_signal(bus.get(), &signal, "/test", "test.Noise", "Noise"), 0);
      const int r = sd_bus_message_set_destination(signal, destination.c_str()) < 0
                        ? -1
                        : sd_bus_send(bus.get(), signal, nullptr);
      sd_bus_message_unref(signal);
      ASSERT_GE(r, 0);
    }
    sd_bus_message* reply = nullptr;
    ASSERT_GE(sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetId", nullptr, &reply, ""),
              0)
        << "invalid set-up: the bus did not answer";
    sd_bus_message_unref(reply);
  }

  void stopBus() {
    stop(fakePid_);
    stop(busPid_);
    fakePid_ = busPid_ = -1;
  }

  void TearDown() override {
    stopBus();
    std::filesystem::remove_all(dir_);
  }

  std::vector<std::string> calls() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  // Waits for the log to hold `count` lines (the stand-in writes each call
  // as it gets it; a cancel is sent without waiting for its reply).
  std::vector<std::string> callsOnceThere(std::size_t count) const {
    for (int i = 0; i < 1000 && calls().size() < count; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return calls();
  }

  Subject self() const {
    pidfd_ = process::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0U)));
    const std::optional<std::uint64_t> startTime = processStartTime(::getpid(), pidfd_.get());
    EXPECT_TRUE(startTime);
    return {::getpid(), startTime.value_or(0), ::getuid()};
  }

  std::string dir_;
  std::string address_;
  std::string log_;
  pid_t busPid_ = -1;
  pid_t fakePid_ = -1;
  mutable process::UniqueFd pidfd_;
};

std::string field(const std::string& line, const std::string& name) {
  const std::size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) {
    return "";
  }
  const std::size_t from = at + name.size() + 2;
  return line.substr(from, line.find(' ', from) - from);
}

// The details, whose values may hold spaces: up to the flags after them.
std::string detailsOf(const std::string& line) {
  const std::size_t from = line.find(" details=");
  const std::size_t to = line.find(" flags=");
  return from == std::string::npos || to == std::string::npos ? "" : line.substr(from + 9, to - from - 9);
}

TEST_F(AuthorityClientTest, SendsTheSubjectActionDetailsAndFlagsAndReadsEachAnswer) {
  const AuthorityClient authority(address_);
  const Subject subject = self();
  struct Case {
    std::string action;
    Verdict verdict;
  };
  const Case cases[] = {
      {"test.yes", Verdict::authorized},      {"test.no", Verdict::notAuthorized},
      {"test.challenge", Verdict::challenge}, {"test.dismissed", Verdict::dismissed},
      {"test.cancelled", Verdict::dismissed}, {"test.error", Verdict::unavailable},
  };
  for (const Case& c : cases) {
    const Check check{c.action, {{"tool", "/usr/sbin/diskutil"}, {"verb", "eraseDisk"}, {"device", "disk0"}}};
    EXPECT_EQ(authority.check(subject, check, -1, 60s), c.verdict) << c.action;
  }
  const std::vector<std::string> lines = calls();
  ASSERT_EQ(lines.size(), std::size(cases));
  std::set<std::string> ids;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    EXPECT_TRUE(line.starts_with("check unix-process ")) << line;
    EXPECT_EQ(field(line, "pid"), std::to_string(subject.pid) + ":u");
    EXPECT_EQ(field(line, "start-time"), std::to_string(subject.startTime) + ":t");
    EXPECT_EQ(field(line, "uid"), std::to_string(subject.uid) + ":i");
    EXPECT_EQ(field(line, "action"), cases[i].action);
    EXPECT_EQ(detailsOf(line), "tool=/usr/sbin/diskutil;verb=eraseDisk;device=disk0;");
    EXPECT_EQ(field(line, "flags"), "1");
    ids.insert(field(line, "id"));
  }
  EXPECT_EQ(ids.size(), lines.size()) << "a cancellation id was used twice";
  std::set<std::string> senders;
  for (const std::string& line : lines) {
    senders.insert(field(line, "sender"));
  }
  EXPECT_EQ(senders.size(), 1U) << "each answered check should reuse the one connection";
}

// A connection whose check ended without its answer is not reused (a late
// reply must not answer the next check), and a kept connection that the
// bus closed meanwhile is replaced, not reported as "no authority".
TEST_F(AuthorityClientTest, AConnectionIsKeptOnlyWhileItIsSound) {
  const AuthorityClient authority("unix:path=" + dir_ + "/bus");
  const Subject subject = self();
  EXPECT_EQ(authority.check(subject, {"test.never", {}}, -1, 200ms), Verdict::unavailable);
  EXPECT_EQ(authority.check(subject, {"test.no", {}}, -1, 60s), Verdict::notAuthorized);
  const std::vector<std::string> lines = callsOnceThere(3);
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_NE(field(lines[0], "sender"), field(lines[2], "sender")) << "the timed-out check's connection was reused";

  stopBus();
  ASSERT_NO_FATAL_FAILURE(startBus());
  EXPECT_EQ(authority.check(subject, {"test.yes", {}}, -1, 60s), Verdict::authorized);

  // Messages sent to it while it was idle (any user may send it signals)
  // are not read on the next check's time: the connection is replaced.
  const std::string idle = field(calls().back(), "sender");  // logged before it answered
  sendSignalsTo(idle, 100);
  EXPECT_EQ(authority.check(subject, {"test.yes", {}}, -1, 60s), Verdict::authorized);
  const std::vector<std::string> after = calls();
  ASSERT_GE(after.size(), 2U);
  EXPECT_NE(idle, field(after.back(), "sender")) << "a connection with unread messages was reused";
}

// The daemon's clients are copies of one: they share the kept
// connections, so a new client connection's first check finds one made;
// a check still waiting holds its connection for itself, so a check that
// overlaps it uses another.
TEST_F(AuthorityClientTest, CopiesShareKeptConnectionsAndOverlappingChecksDoNot) {
  const AuthorityClient shared(address_);
  const Subject subject = self();
  std::thread waiting([&] { EXPECT_EQ(shared.check(subject, {"test.never", {}}, -1, 1s), Verdict::unavailable); });
  const std::vector<std::string> pending = callsOnceThere(1);
  ASSERT_EQ(pending.size(), 1U) << "invalid set-up: the first check did not arrive";
  const AuthorityClient second = shared;
  EXPECT_EQ(second.check(subject, {"test.yes", {}}, -1, 60s), Verdict::authorized);
  waiting.join();
  const AuthorityClient third = shared;
  EXPECT_EQ(third.check(subject, {"test.no", {}}, -1, 60s), Verdict::notAuthorized);
  const std::vector<std::string> lines = callsOnceThere(4);  // never, yes, cancel, no
  ASSERT_EQ(lines.size(), 4U);
  const std::string waitingSender = field(lines[0], "sender");
  const std::string answeredSender = field(lines[1], "sender");
  EXPECT_NE(waitingSender, answeredSender) << "a check took a connection another check was waiting on";
  EXPECT_EQ(field(lines[3], "sender"), answeredSender) << "a copy did not reuse the connection kept by another";
}

TEST_F(AuthorityClientTest, ACheckNobodyAnswersIsCancelledAtItsLimit) {
  const AuthorityClient authority(address_);
  EXPECT_EQ(authority.check(self(), {"test.never", {}}, -1, 200ms), Verdict::unavailable);
  const std::vector<std::string> lines = callsOnceThere(2);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[1], "cancel " + field(lines[0], "id"));
}

TEST_F(AuthorityClientTest, AClientThatGoesAwayCancelsItsCheck) {
  const AuthorityClient authority(address_);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  process::UniqueFd helperSide(pair[0]);
  process::UniqueFd clientSide(pair[1]);
  const Subject subject = self();
  auto waiting = std::async(std::launch::async, [&] {
    return authority.check(subject, {"test.never", {}}, helperSide.get(), 600s);
  });
  // Once the authority holds the check, the client goes.
  ASSERT_EQ(callsOnceThere(1).size(), 1U) << "invalid set-up: the check never reached the authority";
  clientSide.reset();
  EXPECT_EQ(waiting.get(), Verdict::clientGone);
  const std::vector<std::string> lines = callsOnceThere(2);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[1], "cancel " + field(lines[0], "id"));
}

TEST(AuthorityClient, NoBusIsUnavailableAtOnce) {
  const AuthorityClient authority("unix:path=/nonexistent/ulmik-no-bus");
  EXPECT_EQ(authority.check({::getpid(), 1, ::getuid()}, {"test.yes", {}}, -1, 600s), Verdict::unavailable);
}

TEST(ProcessStartTime, IsReadOnlyWhileThePinnedProcessLives) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const process::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0U)));
  ASSERT_GE(pidfd.get(), 0);
  EXPECT_TRUE(processStartTime(child, pidfd.get()));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(processStartTime(child, pidfd.get()));
  EXPECT_FALSE(processStartTime(child, -1));
}

// The daemon's authorizer: the request's action id and details reach the
// authority for the connection's peer, and each verdict becomes the
// record's answer.
TEST_F(AuthorityClientTest, TheServiceAuthorizerAsksForItsPeerWithTheRequestsDetails) {
  const Subject subject = self();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const process::UniqueFd helperSide(pair[0]);
  const process::UniqueFd clientSide(pair[1]);
  service::PolkitAuthorizer authorizer({subject.pid, subject.uid, pidfd_.get(), helperSide.get()},
                                       AuthorityClient(address_));
  struct Case {
    std::string action;
    runner::AuthorizationAnswer answer;
  };
  const Case cases[] = {
      {"test.yes", runner::AuthorizationAnswer::yes},
      {"test.no", runner::AuthorizationAnswer::no},
      {"test.challenge", runner::AuthorizationAnswer::challengeDismissed},
      {"test.dismissed", runner::AuthorizationAnswer::challengeDismissed},
      {"test.error", runner::AuthorizationAnswer::authorityUnavailable},
  };
  for (const Case& c : cases) {
    policy::RequestedAction action{verbs::ActionKind::diskErase, "/usr/sbin/diskutil", "apfs deleteVolume", "device",
                                   "disk3s2"};
    const runner::AuthorizationRecord record = authorizer.authorize({c.action, action});
    EXPECT_EQ(record.answer, c.answer) << c.action;
    EXPECT_EQ(record.actionId, c.action);
  }
  const std::vector<std::string> lines = calls();
  ASSERT_EQ(lines.size(), std::size(cases));
  EXPECT_EQ(detailsOf(lines[0]), "tool=/usr/sbin/diskutil;verb=apfs deleteVolume;device=disk3s2;");
  EXPECT_EQ(field(lines[0], "pid"), std::to_string(subject.pid) + ":u");
  // A row without a device sends no device.
  const runner::AuthorizationRecord list =
      authorizer.authorize({"test.yes", {verbs::ActionKind::cpuRead, "/usr/bin/cpuctl", "list", "", ""}});
  EXPECT_EQ(list.answer, runner::AuthorizationAnswer::yes);
  EXPECT_EQ(detailsOf(calls().back()), "tool=/usr/bin/cpuctl;verb=list;");
}

// A peer whose process has ended is never asked about: its pid could name
// another process by now.
TEST_F(AuthorityClientTest, APeerThatEndedIsNotAskedAbout) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const process::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0U)));
  ASSERT_GE(pidfd.get(), 0);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  service::PolkitAuthorizer authorizer({child, ::getuid(), pidfd.get(), -1}, AuthorityClient(address_));
  const runner::AuthorizationRecord record =
      authorizer.authorize({"test.yes", {verbs::ActionKind::cpuRead, "/usr/bin/cpuctl", "list", "", ""}});
  EXPECT_EQ(record.answer, runner::AuthorizationAnswer::authorityUnavailable);
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace ulmik::polkit
