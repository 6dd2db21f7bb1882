// The reply the setgid client hands to the library when the library starts
// it (its hidden option --framed-reply): one frame on the client's standard
// output, so that a tool's bytes, its status and the kind of a failure
// arrive exactly, whatever the bytes are.
//
//   "ulmk"  kind
//   kind 'p': the helper answered a ping; nothing follows.
//   kind 'r': status (8 bytes), output length (8) + output, error length (8) + error.
//   kind 'e': error code (1 byte, an ulmik_client_error_code), length (8) + message.
//
// Numbers are little-endian. A length over what one reply of the helper
// can carry is refused as soon as it is read, before anything is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/ipc/client_call.h"

namespace ulmik::client {

// One D-Bus array carries at most 64 MiB, a message 128 MiB.
inline constexpr std::uint64_t maximumStreamSize = 64ULL * 1024 * 1024;
inline constexpr std::uint64_t maximumReplySize = 127ULL * 1024 * 1024;
inline constexpr std::uint64_t maximumMessageSize = 4096;

std::string encodePingFrame();
std::string encodeFailureFrame(int code, std::string_view message);
// A run's frame in three writes around the two streams, so that they are
// never copied: head + output + encodeLength(error) + error.
std::string encodeRunHead(std::int64_t status, std::size_t outputSize);
std::string encodeLength(std::size_t size);

struct PingAnswered {};
struct FailureFrame {
  int code = 0;
  std::string message;
};
using Frame = std::variant<PingAnswered, ipc::RunResult, FailureFrame>;

// Reads a frame as its bytes arrive; the streams' bytes go straight into
// the result.
class FrameReader {
 public:
  // False once the bytes cannot be a frame (problem() says why); later
  // bytes are then ignored.
  bool feed(std::string_view bytes);
  // After the last byte: whether a whole frame, and nothing else, arrived.
  [[nodiscard]] bool complete() const { return stage_ == Stage::done && problem_.empty(); }
  [[nodiscard]] bool receivedAnything() const { return received_ > 0; }
  // Why there is no frame: a broken one, or one that ended early.
  [[nodiscard]] std::string problem() const;
  // The frame; only when complete().
  Frame take();

 private:
  enum class Stage {
    magic,
    kind,
    status,
    outputLength,
    output,
    errorLength,
    error,
    code,
    messageLength,
    message,
    done
  };
  bool fail(std::string text);
  bool gather(std::string_view& bytes, std::size_t size);
  bool advance(std::string_view& bytes);
  bool readKind(std::string_view& bytes);
  bool checkLength();
  void takeBody(std::string_view& bytes, std::string& into, Stage next);
  [[nodiscard]] std::uint64_t gatheredNumber() const;

  Stage stage_ = Stage::magic;
  char kind_ = 0;
  std::string gathered_;
  std::uint64_t remaining_ = 0;
  std::uint64_t received_ = 0;
  std::string problem_;
  ipc::RunResult run_;
  FailureFrame failure_;
};

}  // namespace ulmik::client
