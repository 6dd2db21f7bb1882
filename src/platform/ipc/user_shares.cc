/*
 * Counts connections and arriving messages per user under one mutex. A successful admit hands out
 * a Slot whose destructor returns the place; in between, beginArrival and endArrival bracket a
 * message, and ending one wakes the waiters.
 */
#include "platform/ipc/user_shares.h"

#include <utility>

namespace ulmik::ipc {

std::optional<UserShares::Slot> UserShares::admit(uid_t user, Full* full) {
  const std::lock_guard lock(mutex_);
  Usage& usage = usage_[user];
  if (connections_ >= limits_.connections || usage.connections >= limits_.connectionsPerUser) {
    if (full != nullptr) {
      *full = usage.connections >= limits_.connectionsPerUser ? Full::user : Full::helper;
    }
    // The lookup above made an entry even for a user who holds nothing; removing it keeps refused
    // users from growing the map.
    if (usage.connections == 0) {
      usage_.erase(user);
    }
    return std::nullopt;
  }
  ++usage.connections;
  ++connections_;
  return std::optional<Slot>(std::in_place, *this, user);
}

void UserShares::release(uid_t user) {
  const std::lock_guard lock(mutex_);
  Usage& usage = usage_[user];
  --usage.connections;
  --connections_;
  if (usage.connections == 0) {
    usage_.erase(user);
  }
}

UserShares::Slot::Slot(Slot&& other) noexcept
    : shares_(std::exchange(other.shares_, nullptr)),
      user_(other.user_),
      arriving_(std::exchange(other.arriving_, false)) {}

UserShares::Slot::~Slot() {
  if (shares_ != nullptr) {
    // Must come before release, which may erase the entry whose arriving count this lowers.
    endArrival();
    shares_->release(user_);
  }
}

bool UserShares::Slot::beginArrival(std::chrono::steady_clock::time_point deadline) {
  if (arriving_) {
    return true;
  }
  std::unique_lock lock(shares_->mutex_);
  // The reference stays valid through the wait: this slot's own connection keeps the user's count
  // above zero, so release does not erase the entry.
  Usage& usage = shares_->usage_[user_];
  if (!shares_->arrivalEnded_.wait_until(lock, deadline,
                                         [&] { return usage.arriving < shares_->limits_.arrivingPerUser; })) {
    return false;
  }
  ++usage.arriving;
  arriving_ = true;
  return true;
}

void UserShares::Slot::endArrival() {
  if (!arriving_) {
    return;
  }
  {
    const std::lock_guard lock(shares_->mutex_);
    --shares_->usage_[user_].arriving;
    arriving_ = false;
  }
  shares_->arrivalEnded_.notify_all();
}

}  // namespace ulmik::ipc
