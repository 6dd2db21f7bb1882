#include "ulmik-helperctl/request_input.h"

#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigaction is POSIX, not <csignal>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ostream>

namespace ulmik::tools {
namespace {

// One D-Bus array carries at most 64 MiB; more input could never be sent.
constexpr std::size_t maximumInputSize = 64ULL * 1024 * 1024;

// The signals that end or stop a program at a terminal. Each is caught
// while echo is off, so that the terminal is restored before the signal
// takes its usual course.
constexpr std::array<int, 7> terminalSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};

volatile sig_atomic_t caughtSignal = 0;

extern "C" void recordSignal(int signal) { caughtSignal = signal; }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) {
      static_cast<void>(::close(fd_));
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Echo off and the signal handlers in place for its lifetime; the
// settings and the handlers as they were afterwards.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    caughtSignal = 0;
    struct sigaction catcher {};
    catcher.sa_handler = recordSignal;  // no SA_RESTART: the read returns EINTR
    sigemptyset(&catcher.sa_mask);
    for (std::size_t i = 0; i < terminalSignals.size(); ++i) {
      installed_[i] = ::sigaction(terminalSignals[i], &catcher, &previous_[i]) == 0;
    }
    if (::tcgetattr(fd_, &saved_) != 0) {
      return;
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) {
      static_cast<void>(::tcsetattr(fd_, TCSANOW, &saved_));
    }
    for (std::size_t i = 0; i < terminalSignals.size(); ++i) {
      if (installed_[i]) {
        static_cast<void>(::sigaction(terminalSignals[i], &previous_[i], nullptr));
      }
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  [[nodiscard]] bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
  std::array<struct sigaction, terminalSignals.size()> previous_{};
  std::array<bool, terminalSignals.size()> installed_{};
};

enum class ReadEnd { endOfFile, signal, error, tooLarge };

ReadEnd readUntilEnd(int fd, std::string& bytes, bool stopOnSignal) {
  std::array<char, 65536> buffer{};
  for (;;) {
    if (stopOnSignal && caughtSignal != 0) {
      return ReadEnd::signal;
    }
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno != EINTR) {
        return ReadEnd::error;
      }
      continue;
    }
    if (got == 0) {
      return ReadEnd::endOfFile;
    }
    if (bytes.size() + static_cast<std::size_t>(got) > maximumInputSize) {
      return ReadEnd::tooLarge;
    }
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

RequestInput problemWith(const std::string& name, ReadEnd end) {
  if (end == ReadEnd::tooLarge) {
    return {std::nullopt, name + " is larger than one request can carry (64 MiB)"};
  }
  return {std::nullopt, "cannot read " + name + ": " + std::strerror(errno)};
}

// Reads the terminal with echo off. A signal meanwhile restores the
// terminal and its handler, is raised again, and if the program lives on
// (continued after a stop, or the signal is handled or ignored) reading
// goes on with echo off again.
RequestInput readTerminal(std::ostream& prompt) {
  std::string bytes;
  for (;;) {
    ReadEnd end = ReadEnd::error;
    int signal = 0;
    {
      const EchoOff echoOff(STDIN_FILENO);
      // Only once echo is off: nothing typed after the prompt shows.
      prompt << "Input (not echoed), end with Ctrl-D: " << std::flush;
      end = readUntilEnd(STDIN_FILENO, bytes, true);
      signal = caughtSignal;
    }
    if (end == ReadEnd::signal) {
      prompt << "\n" << std::flush;
      static_cast<void>(::raise(signal));  // it takes its usual course, or returns here
      continue;
    }
    prompt << "\n" << std::flush;
    if (end != ReadEnd::endOfFile) {
      return problemWith("the standard input", end);
    }
    return {std::move(bytes), {}};
  }
}

}  // namespace

RequestInput readRequestInput(const std::string& source, std::ostream& prompt) {
  if (source == "-") {
    if (::isatty(STDIN_FILENO) == 1) {
      return readTerminal(prompt);
    }
    std::string bytes;
    const ReadEnd end = readUntilEnd(STDIN_FILENO, bytes, false);
    return end == ReadEnd::endOfFile ? RequestInput{std::move(bytes), {}} : problemWith("the standard input", end);
  }
  const FileDescriptor file(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) {
    return {std::nullopt, "cannot read " + source + ": " + std::strerror(errno)};
  }
  std::string bytes;
  const ReadEnd end = readUntilEnd(file.get(), bytes, false);
  return end == ReadEnd::endOfFile ? RequestInput{std::move(bytes), {}} : problemWith(source, end);
}

}  // namespace ulmik::tools
