/*
 * Writes and reads the frames that carry a ping answer, a run's result or a failure. The reader is
 * a state machine that takes its bytes in chunks split anywhere: feed() loops over advance(),
 * which gathers fixed fields in gathered_, checks each length and then moves body bytes into the
 * result until remaining_ is zero. The first problem is kept and ends the reading. After the last
 * byte, complete() is asked before take() moves the frame out.
 */
#include "client/reply_frame.h"

#include <algorithm>

namespace ulmik::client {
namespace {

constexpr std::string_view magic = "ulmk";
constexpr char pingKind = 'p';
constexpr char runKind = 'r';
constexpr char failureKind = 'e';
constexpr std::size_t numberSize = 8;

// Least significant byte first: 258 gives 02 01 and six zero bytes, which gatheredNumber() turns
// back into 258.
std::string littleEndian(std::uint64_t value) {
  std::string bytes(numberSize, '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(value & 0xFFU);
    value >>= 8U;
  }
  return bytes;
}

std::string mebibytes(std::uint64_t size) { return std::to_string(size / (1024ULL * 1024)) + " MiB"; }

}  // namespace

std::string encodePingFrame() { return std::string(magic) + pingKind; }

std::string encodeFailureFrame(int code, std::string_view message) {
  // Cut to the limit that checkLength() enforces, since one byte more would make the reader refuse
  // the whole frame.
  const std::string_view kept = message.substr(0, maximumMessageSize);
  std::string frame = std::string(magic) + failureKind;
  frame += static_cast<char>(code);
  frame += littleEndian(kept.size());
  frame += kept;
  return frame;
}

std::string encodeRunHead(std::int64_t status, std::size_t outputSize) {
  // A negative status travels as its two's complement bits: -1 is sent as eight FF bytes, and the
  // reader's cast restores it.
  return std::string(magic) + runKind + littleEndian(static_cast<std::uint64_t>(status)) + littleEndian(outputSize);
}

std::string encodeLength(std::size_t size) { return littleEndian(size); }

std::uint64_t FrameReader::gatheredNumber() const {
  std::uint64_t value = 0;
  for (std::size_t i = numberSize; i-- > 0;) {
    value = (value << 8U) | static_cast<unsigned char>(gathered_[i]);
  }
  return value;
}

bool FrameReader::fail(std::string text) {
  if (problem_.empty()) {
    problem_ = std::move(text);
  }
  return false;
}

// Collects `size` bytes of a fixed field in gathered_; true once all are there.
bool FrameReader::gather(std::string_view& bytes, std::size_t size) {
  // Takes no more than the field still lacks: with 3 of 8 bytes gathered, a chunk of 20 gives 5
  // and leaves 15 for the next stage.
  const std::size_t take = std::min(size - gathered_.size(), bytes.size());
  gathered_.append(bytes.substr(0, take));
  bytes.remove_prefix(take);
  return gathered_.size() == size;
}

bool FrameReader::feed(std::string_view bytes) {
  if (!problem_.empty()) {
    return false;
  }
  received_ += bytes.size();
  while (!bytes.empty()) {
    if (stage_ == Stage::done) {
      return fail("bytes after the end of the reply");
    }
    if (!advance(bytes)) {
      return false;
    }
  }
  return true;
}

// The next stage comes only once the announced length is used up; a chunk that ends earlier leaves
// the rest in remaining_ for the next feed().
void FrameReader::takeBody(std::string_view& bytes, std::string& into, Stage next) {
  const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
  into.append(bytes.substr(0, take));
  bytes.remove_prefix(take);
  remaining_ -= take;
  if (remaining_ == 0) {
    stage_ = next;
  }
}

bool FrameReader::readKind(std::string_view& bytes) {
  kind_ = bytes.front();
  bytes.remove_prefix(1);
  switch (kind_) {
    case pingKind:
      stage_ = Stage::done;
      return true;
    case runKind:
      stage_ = Stage::status;
      return true;
    case failureKind:
      stage_ = Stage::code;
      return true;
    default:
      return fail("a reply of unknown kind");
  }
}

// A length, checked against what one reply can carry before any byte of
// what it announces is kept.
bool FrameReader::checkLength() {
  remaining_ = gatheredNumber();
  const bool isMessage = stage_ == Stage::messageLength;
  const std::uint64_t limit = isMessage ? maximumMessageSize : maximumStreamSize;
  if (remaining_ > limit) {
    return fail("the reply claims " + std::to_string(remaining_) + " bytes of " + (isMessage ? "message" : "output") +
                ", more than one reply can carry (" +
                (isMessage ? std::to_string(limit) + " bytes" : mebibytes(limit)) + ")");
  }
  // Each stream may be within its own limit and the pair still too large: 64 MiB of output and 64
  // MiB of errors make 128 MiB, over the 127 allowed.
  if (stage_ == Stage::errorLength && run_.standardOutput.size() + remaining_ > maximumReplySize) {
    return fail("the reply claims " + std::to_string(run_.standardOutput.size() + remaining_) +
                " bytes of output in all, more than one reply can carry (" + mebibytes(maximumReplySize) + ")");
  }
  // A zero length skips its body stage, because feed() calls advance() only while bytes are left:
  // an empty last body would otherwise never reach done.
  if (stage_ == Stage::outputLength) {
    stage_ = remaining_ == 0 ? Stage::errorLength : Stage::output;
  } else if (stage_ == Stage::errorLength) {
    stage_ = remaining_ == 0 ? Stage::done : Stage::error;
  } else {
    stage_ = remaining_ == 0 ? Stage::done : Stage::message;
  }
  return true;
}

// One step of the frame: a field read whole moves to the next stage.
bool FrameReader::advance(std::string_view& bytes) {
  switch (stage_) {
    case Stage::magic:
      if (!gather(bytes, magic.size())) {
        return true;
      }
      if (gathered_ != magic) {
        return fail("not a reply of the helper client (no frame header)");
      }
      stage_ = Stage::kind;
      break;
    case Stage::kind:
      return readKind(bytes);
    case Stage::status:
      if (!gather(bytes, numberSize)) {
        return true;
      }
      run_.status = static_cast<std::int64_t>(gatheredNumber());
      stage_ = Stage::outputLength;
      break;
    case Stage::outputLength:
    case Stage::errorLength:
    case Stage::messageLength:
      if (!gather(bytes, numberSize)) {
        return true;
      }
      if (!checkLength()) {
        return false;
      }
      break;
    case Stage::output:
      takeBody(bytes, run_.standardOutput, Stage::errorLength);
      return true;
    case Stage::error:
      takeBody(bytes, run_.standardError, Stage::done);
      return true;
    case Stage::message:
      takeBody(bytes, failure_.message, Stage::done);
      return true;
    case Stage::code:
      failure_.code = static_cast<unsigned char>(bytes.front());
      bytes.remove_prefix(1);
      stage_ = Stage::messageLength;
      return true;
    case Stage::done:
      return fail("bytes after the end of the reply");
  }
  // Emptied for the next fixed field, since gather() counts from what is already here and old
  // bytes would be taken as part of the new field.
  gathered_.clear();
  return true;
}

std::string FrameReader::problem() const {
  if (!problem_.empty()) {
    return problem_;
  }
  if (stage_ != Stage::done) {
    return received_ == 0 ? "no reply" : "the reply ended early, after " + std::to_string(received_) + " bytes";
  }
  return {};
}

// A kind that is neither a run nor a failure comes back as a ping, even before any byte has
// arrived, so complete() has to be checked first.
Frame FrameReader::take() {
  if (kind_ == runKind) {
    return std::move(run_);
  }
  if (kind_ == failureKind) {
    return std::move(failure_);
  }
  return PingAnswered{};
}

}  // namespace ulmik::client
