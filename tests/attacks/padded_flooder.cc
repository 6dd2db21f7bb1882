// A flood of connections from a process whose executable is large and ends
// in a genuine signature block, so that a helper that reads a peer's file
// before judging its group spends its time on the file: signature blob,
// certificate chain, and the content if it hashes before comparing lengths.
//   padded_flooder pad CLIENT SIZE OUT
//       writes a copy of this program padded to SIZE bytes that ends in
//       CLIENT's signature blob and a trailer claiming everything before
//       the blob as content
//   padded_flooder flood SOCKET STOP_FILE
//       connects over and over until STOP_FILE exists (at most 5 minutes),
//       each time waiting until the helper closes the connection; prints
//       "pid N", then "connections N closed N open N errors N" (open: still
//       open after 9 s, so not refused at once: the first-message deadline
//       would close it at 10 s)
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "attack_support.h"

namespace {

constexpr std::size_t trailerSize = 32;
constexpr std::string_view trailerMagic = "ulmik-codesign/1";

std::uint64_t littleEndian(const char* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8U) | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

std::string trailer(std::uint64_t contentLength, std::uint64_t blobLength) {
  std::string bytes(trailerSize, '\0');
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[i] = static_cast<char>((contentLength >> (8 * i)) & 0xFFU);
    bytes[8 + i] = static_cast<char>((blobLength >> (8 * i)) & 0xFFU);
  }
  bytes.replace(16, trailerMagic.size(), trailerMagic);
  return bytes;
}

std::string readWhole(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

int pad(const char* client, std::uint64_t size, const char* out) {
  const std::string self = readWhole("/proc/self/exe");
  const std::string signedClient = readWhole(client);
  if (signedClient.size() < trailerSize ||
      std::string_view(signedClient).substr(signedClient.size() - trailerSize + 16) != trailerMagic) {
    std::fprintf(stderr, "padded_flooder: %s carries no signature\n", client);
    return 1;
  }
  const char* clientTrailer = signedClient.data() + signedClient.size() - trailerSize;
  const std::string blob = signedClient.substr(littleEndian(clientTrailer), littleEndian(clientTrailer + 8));
  if (size < self.size() + blob.size() + trailerSize) {
    std::fprintf(stderr, "padded_flooder: %llu bytes are too few\n", static_cast<unsigned long long>(size));
    return 1;
  }
  const std::uint64_t content = size - blob.size() - trailerSize;
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file << self << std::string(content - self.size(), '\0') << blob << trailer(content, blob.size());
  file.close();
  return !file.fail() && ::chmod(out, 0755) == 0 ? 0 : 1;
}

int flood(const char* socket, const char* stopFile) {
  attacks::say("pid", std::to_string(::getpid()));
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  unsigned long connections = 0;
  unsigned long closed = 0;
  unsigned long open = 0;
  unsigned long errors = 0;
  while (::access(stopFile, F_OK) != 0 && std::chrono::steady_clock::now() < end) {
    const int fd = attacks::connectTo(socket);
    if (fd < 0) {
      ++errors;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    ++connections;
    pollfd closing{fd, POLLIN, 0};
    char byte = 0;
    if (::poll(&closing, 1, 9000) == 1 && ::read(fd, &byte, 1) <= 0) {
      ++closed;
    } else {
      ++open;
    }
    ::close(fd);
  }
  attacks::say("connections", std::to_string(connections) + " closed " + std::to_string(closed) + " open " +
                                  std::to_string(open) + " errors " + std::to_string(errors));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "pad" && argc == 5) {
    return pad(argv[2], std::strtoull(argv[3], nullptr, 10), argv[4]);
  }
  if (mode == "flood" && argc == 4) {
    return flood(argv[2], argv[3]);
  }
  std::fprintf(stderr, "usage: padded_flooder pad CLIENT SIZE OUT | flood SOCKET STOP_FILE\n");
  return 2;
}
