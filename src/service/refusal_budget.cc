/*
 * Decides whether a refusal is logged in full or only counted, with one time window per user and a
 * shared one for users who find the table full. No timer runs: refusal and endedWindows sweep out
 * ended windows first, while flush empties everything whatever the time. One mutex guards the
 * windows, and summaries are returned so that the caller writes them outside the lock.
 */
#include "service/refusal_budget.h"

#include <algorithm>
#include <utility>

namespace ulmik::service {

RefusalBudget::RefusalBudget() : RefusalBudget(Limits{}) {}

RefusalBudget::RefusalBudget(Limits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {
  windows_.reserve(limits_.users);
}

std::vector<RefusalBudget::Summary> RefusalBudget::sweep(std::chrono::steady_clock::time_point now) {
  std::vector<Summary> owed;
  const auto ended = [&](const Window& window) { return now - window.start >= limits_.window; };
  for (const Window& window : windows_) {
    if (ended(window) && window.dropped > 0) {
      owed.push_back({window.user, false, window.dropped});
    }
  }
  // Must follow the loop above, which still reads the dropped counts of these entries.
  std::erase_if(windows_, ended);
  if (sharedOpen_ && ended(shared_)) {
    if (shared_.dropped > 0) {
      owed.push_back({0, true, shared_.dropped});
    }
    sharedOpen_ = false;
  }
  return owed;
}

// With inFull at 10, the 13th refusal in a window leaves logged at 10 and dropped at 3.
bool RefusalBudget::count(Window& window) const {
  if (window.logged < limits_.inFull) {
    ++window.logged;
    return true;
  }
  ++window.dropped;
  return false;
}

RefusalBudget::Decision RefusalBudget::refusal(uid_t user) {
  const auto now = clock_();
  const std::lock_guard lock(mutex_);
  // Sweeping before the lookup lets a user whose window has just ended start a fresh one, and may
  // free a place in a full table.
  Decision decision{false, sweep(now)};
  const auto own = std::ranges::find(windows_, user, &Window::user);
  if (own != windows_.end()) {
    decision.inFull = count(*own);
  } else if (windows_.size() < limits_.users) {
    windows_.push_back({user, now, 0, 0});
    decision.inFull = count(windows_.back());
  } else {
    if (!sharedOpen_) {
      // Closing the shared window only clears its flag, so the old counts are reset here.
      shared_ = {0, now, 0, 0};
      sharedOpen_ = true;
    }
    decision.inFull = count(shared_);
  }
  return decision;
}

std::vector<RefusalBudget::Summary> RefusalBudget::endedWindows() {
  const auto now = clock_();
  const std::lock_guard lock(mutex_);
  return sweep(now);
}

std::vector<RefusalBudget::Summary> RefusalBudget::flush() {
  const std::lock_guard lock(mutex_);
  std::vector<Summary> owed;
  for (const Window& window : windows_) {
    if (window.dropped > 0) {
      owed.push_back({window.user, false, window.dropped});
    }
  }
  windows_.clear();
  if (sharedOpen_ && shared_.dropped > 0) {
    owed.push_back({0, true, shared_.dropped});
  }
  sharedOpen_ = false;
  return owed;
}

std::size_t RefusalBudget::trackedUsers() {
  const std::lock_guard lock(mutex_);
  return windows_.size();
}

}  // namespace ulmik::service
