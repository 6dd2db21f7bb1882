/*
 * Answers the signature check from memory for a file that passed before, and otherwise runs the
 * full check. cacheableIdentity turns the open file into a key or declines, and a declined file is
 * checked in full on each call. Entries do not record the requirement or the anchors, so one cache
 * must serve a single pair of them. The mutex guards the list and the hit counter.
 */
#include "platform/codesign/verdict_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/codesign/verifier.h"

namespace ulmik::codesign {

std::optional<FileIdentity> cacheableIdentity(int fd) {
  struct statx info {};
  constexpr unsigned int wanted =
      STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME;
  // A file system may not supply every field, such as the birth time; stx_mask tells, and the file
  // is then not cached.
  if (::statx(fd, "", AT_EMPTY_PATH, wanted, &info) != 0 || (info.stx_mask & wanted) != wanted ||
      !S_ISREG(info.stx_mode) || info.stx_uid != 0 || (info.stx_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::nullopt;
  }
  FileIdentity identity;
  identity.device = (static_cast<std::uint64_t>(info.stx_dev_major) << 32U) | info.stx_dev_minor;
  identity.inode = info.stx_ino;
  identity.birthSeconds = info.stx_btime.tv_sec;
  identity.birthNanoseconds = info.stx_btime.tv_nsec;
  identity.size = info.stx_size;
  identity.modifiedSeconds = info.stx_mtime.tv_sec;
  identity.modifiedNanoseconds = info.stx_mtime.tv_nsec;
  identity.changedSeconds = info.stx_ctime.tv_sec;
  identity.changedNanoseconds = info.stx_ctime.tv_nsec;
  return identity;
}

Verdict VerdictCache::checkValidity(int fd, const Requirement& requirement, const TrustAnchors& anchors) {
  const std::optional<FileIdentity> identity = cacheableIdentity(fd);
  if (identity) {
    const std::lock_guard lock(mutex_);
    if (const auto found = std::find(passed_.begin(), passed_.end(), *identity); found != passed_.end()) {
      // Moves the entry to the front without copying, which keeps the least recently used one at
      // the back.
      passed_.splice(passed_.begin(), passed_, found);
      ++hits_;
      return {};
    }
  }
  // The check itself runs without the lock: admissions go on in parallel.
  Verdict verdict = codesign::checkValidity(fd, requirement, anchors);
  // Remembered under the identity taken before the check: a change during
  // the check moves the change time, so the entry simply never matches.
  if (verdict.ok() && identity) {
    const std::lock_guard lock(mutex_);
    // Two threads can miss and check the same file at once; the second search prevents a duplicate
    // entry.
    if (std::find(passed_.begin(), passed_.end(), *identity) == passed_.end()) {
      passed_.push_front(*identity);
      if (passed_.size() > capacity) {
        passed_.pop_back();
      }
    }
  }
  return verdict;
}

std::uint64_t VerdictCache::hits() const {
  const std::lock_guard lock(mutex_);
  return hits_;
}

}  // namespace ulmik::codesign
