// Remembers which executables passed the check, so that a client that
// connects again is admitted without hashing its file again.
//
// Sound only under these conditions, which the cache enforces:
//  - the key is everything that changes when the file changes: device,
//    inode, birth time (so a reused inode number is a new key), size, and
//    the modification and change times to the nanosecond;
//  - only files that no user but root can change are remembered: owned by
//    root and writable by neither group nor others (root changing a file
//    in place still moves its change time);
//  - only successful verdicts are remembered; a failure is checked afresh;
//  - the requirement and the anchors are the process's own and never change.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>

#include "platform/codesign/requirement.h"
#include "platform/codesign/status.h"
#include "platform/codesign/trust_anchors.h"

namespace ulmik::codesign {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t birthSeconds = 0;
  std::uint32_t birthNanoseconds = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedSeconds = 0;
  std::uint32_t modifiedNanoseconds = 0;
  std::int64_t changedSeconds = 0;
  std::uint32_t changedNanoseconds = 0;

  bool operator==(const FileIdentity&) const = default;
};

// The identity of the open file, or nothing when it may not be remembered
// (changeable by a user other than root, or not a regular file).
std::optional<FileIdentity> cacheableIdentity(int fd);

class VerdictCache {
 public:
  static constexpr std::size_t capacity = 64;

  // checkValidity, answered from memory for a file that passed before.
  Verdict checkValidity(int fd, const Requirement& requirement, const TrustAnchors& anchors);

  [[nodiscard]] std::uint64_t hits() const;

 private:
  mutable std::mutex mutex_;
  std::list<FileIdentity> passed_;  // most recent first
  std::uint64_t hits_ = 0;
};

}  // namespace ulmik::codesign
