// A child program for the runner tests: each mode shows one thing the
// runner must get right about the processes it starts.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

unsigned char outputByte(std::size_t i, int stream) {
  return static_cast<unsigned char>(stream == 1 ? i % 251 : (i * 7 + 3) % 253);
}

bool writeAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// `interleave N`: N patterned bytes to each of stdout and stderr, in
// alternating chunks, so that both pipes fill at once.
int interleave(std::size_t total) {
  constexpr std::size_t chunk = 64 * 1024;
  std::vector<unsigned char> buffer(chunk);
  for (std::size_t offset = 0; offset < total; offset += chunk) {
    const std::size_t n = std::min(chunk, total - offset);
    for (const int stream : {1, 2}) {
      for (std::size_t i = 0; i < n; ++i) {
        buffer[i] = outputByte(offset + i, stream);
      }
      if (!writeAll(stream, buffer.data(), n)) {
        return 1;
      }
    }
  }
  return 0;
}

std::string statusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    }
  }
  return "?";
}

// `environment`: the open descriptors, the blocked and ignored signals.
int environment() {
  std::vector<int> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    // The iterator's own descriptor points at this very directory.
    if (std::filesystem::read_symlink(entry.path(), ignored).string().find("/proc/") != std::string::npos) {
      continue;
    }
    open.push_back(std::stoi(entry.path().filename().string()));
  }
  std::sort(open.begin(), open.end());
  std::string fds;
  for (const int fd : open) {
    fds += fds.empty() ? "" : ",";
    fds += std::to_string(fd);
  }
  std::printf("fds=%s blocked=%s ignored=%s", fds.c_str(), statusField("SigBlk").c_str(),
              statusField("SigIgn").c_str());
  return 0;
}

// `session`: its pid, process group, session and terminal (tty_nr, 0 for
// none), from /proc/self/stat.
int session() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  // After "pid (comm)": state, ppid, pgrp, session, tty_nr.
  std::istringstream fields(line.substr(line.rfind(')') + 1));
  std::string state;
  long parent = 0;
  long group = 0;
  long sessionId = 0;
  long terminal = -1;
  if (!(fields >> state >> parent >> group >> sessionId >> terminal)) {
    return 1;
  }
  std::printf("%ld %ld %ld %ld", static_cast<long>(::getpid()), group, sessionId, terminal);
  return 0;
}

// `slowread PAUSE_MS AFTER_MS`: reads its input 64 KiB at a time with a
// pause before each read, then works AFTER_MS more and prints the byte count.
int slowRead(long pauseMilliseconds, long afterMilliseconds) {
  std::vector<char> buffer(64 * 1024);
  std::size_t total = 0;
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMilliseconds));
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0) {
      return 1;
    }
    if (n == 0) {
      break;
    }
    total += static_cast<std::size_t>(n);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(afterMilliseconds));
  std::printf("%zu", total);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "interleave" && argc == 3) {
    return interleave(std::strtoull(argv[2], nullptr, 10));
  }
  if (mode == "environment") {
    return environment();
  }
  if (mode == "session") {
    return session();
  }
  if (mode == "slowread" && argc == 4) {
    return slowRead(std::strtol(argv[2], nullptr, 10), std::strtol(argv[3], nullptr, 10));
  }
  if (mode == "argv") {
    for (int i = 0; i < argc; ++i) {
      std::printf("%s\n", argv[i]);
    }
    return 0;
  }
  std::fprintf(stderr,
               "usage: test_child interleave N | environment | session | slowread PAUSE_MS AFTER_MS | argv ...\n");
  return 64;
}
