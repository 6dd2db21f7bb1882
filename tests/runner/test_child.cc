// A child program for the runner tests: each mode shows one thing the
// runner must get right about the processes it starts.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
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
    fds += (fds.empty() ? "" : ",") + std::to_string(fd);
  }
  std::printf("fds=%s blocked=%s ignored=%s", fds.c_str(), statusField("SigBlk").c_str(),
              statusField("SigIgn").c_str());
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
  if (mode == "argv") {
    for (int i = 0; i < argc; ++i) {
      std::printf("%s\n", argv[i]);
    }
    return 0;
  }
  std::fprintf(stderr, "usage: test_child interleave N | environment | argv ...\n");
  return 64;
}
