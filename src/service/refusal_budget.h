// How many refusals of one user the log takes in full.
//
// Refusals cost the refused nothing, so a user looping on them could push
// the helper past journald's rate limit, and journald would then drop the
// unit's messages for the rest of its window: other users' run entries
// too. So each user's refusals (admission refusals with their lines,
// request refusals, connections over the user's share) are logged in full
// only up to `inFull` per window of `window`; the rest are counted, and
// once the window has ended its count is written as one summary entry.
// Allowed requests never pass through here: nothing a refusal does can
// drop them.
//
// Bounded in memory: at most `users` users have a budget of their own at
// once (an entry lives only while its window runs, or its summary is
// owed); refusals of any further user share one more budget, "other
// users". The worst case the log takes per window is therefore
// (users + 1) x (inFull refusals + 1 summary), however many uids flood:
// packaging/ulmik-helper.service.in sets journald's limit for it.
//
// Summaries are due when a window has ended; they are handed out at the
// next call of any kind (a refusal, an allowed request, endedWindows), or
// all at once by flush when the helper stops. A window runs from a user's
// first refusal after its last window ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace ulmik::service {

class RefusalBudget {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Limits {
    std::size_t inFull = 10;          // refusals logged in full per user per window
    std::chrono::seconds window{30};  // journald's own default interval
    std::size_t users = 128;          // the listener's connection slots: see below
  };
  // Why 128 users: a refusal comes with a connection, and at most 128
  // connections are open at once (the listener's slots), so 128 users can
  // be refused together; peers outside the helper's user namespace come
  // under one key (UserShares::otherNamespaces). More users than that in
  // one window go to the shared budget, never to a new entry.

  // A window that ended with refusals not logged: `count` of them from
  // `user`, or from other users (`user` then meaningless) when the table
  // was full.
  struct Summary {
    uid_t user = 0;
    bool otherUsers = false;
    std::size_t count = 0;
  };

  struct Decision {
    bool inFull = false;             // log this refusal as always
    std::vector<Summary> summaries;  // write these first
  };

  RefusalBudget();
  explicit RefusalBudget(Limits limits, Clock clock = std::chrono::steady_clock::now);

  // One refusal of `user` (the key its share is counted under).
  Decision refusal(uid_t user);
  // The summaries of windows that have ended, for a caller with nothing to
  // refuse (an allowed request).
  std::vector<Summary> endedWindows();
  // Every summary owed, windows running or not; their entries are gone.
  std::vector<Summary> flush();

  // Users with an entry of their own now (at most limits.users).
  [[nodiscard]] std::size_t trackedUsers();

 private:
  struct Window {
    uid_t user = 0;
    std::chrono::steady_clock::time_point start;
    std::size_t logged = 0;
    std::size_t dropped = 0;
  };

  // Removes the windows ended by `now`, returning what they owe.
  std::vector<Summary> sweep(std::chrono::steady_clock::time_point now);
  // Counts one refusal in `window`: whether it is logged in full.
  bool count(Window& window) const;

  const Limits limits_;
  const Clock clock_;
  std::mutex mutex_;
  std::vector<Window> windows_;  // reserved once: never more than limits_.users
  bool sharedOpen_ = false;      // the budget of other users
  Window shared_;
};

}  // namespace ulmik::service
