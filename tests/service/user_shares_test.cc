// Each user's share of the connections, and one message of each user
// arriving at a time.
#include "platform/ipc/user_shares.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace ulmik::ipc {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(UserShares, OneUserCannotTakeTheOthersPlaces) {
  UserShares shares({.connections = 5, .connectionsPerUser = 3, .arrivingPerUser = 1});
  std::vector<UserShares::Slot> held;
  for (int i = 0; i < 3; ++i) {
    auto slot = shares.admit(1000);
    ASSERT_TRUE(slot) << i;
    // The moved-from slot is destroyed at the end of each pass; if it gave its place back as well,
    // the fourth admission below would succeed.
    held.push_back(std::move(*slot));
  }
  // Two of the five places are still free here, so only the per-user limit of three can refuse
  // this.
  EXPECT_FALSE(shares.admit(1000)) << "over the share";
  auto root = shares.admit(0);
  auto other = shares.admit(1001);
  ASSERT_TRUE(root);
  ASSERT_TRUE(other);
  // 3 + 1 + 1 places are held, so uid 1002 is refused by the total although it holds none itself.
  EXPECT_FALSE(shares.admit(1002)) << "the helper is full";
  held.pop_back();  // a slot given back is free again, for anyone
  EXPECT_TRUE(shares.admit(1002));
  held.clear();
  root.reset();
  other.reset();
  std::vector<UserShares::Slot> again;
  for (int i = 0; i < 3; ++i) {
    auto slot = shares.admit(1000);
    ASSERT_TRUE(slot) << "after everything was given back, " << i;
    again.push_back(std::move(*slot));
  }
}

TEST(UserShares, MessagesOfOneUserArriveOneAtATime) {
  UserShares shares({.connections = 8, .connectionsPerUser = 4, .arrivingPerUser = 1});
  auto first = shares.admit(1000);
  auto second = shares.admit(1000);
  auto otherUser = shares.admit(1001);
  ASSERT_TRUE(first && second && otherUser);
  // With a deadline of now there is no time to wait: the call succeeds only if the turn is free at
  // once.
  ASSERT_TRUE(first->beginArrival(Clock::now()));
  EXPECT_TRUE(first->beginArrival(Clock::now())) << "a connection's own turn is held once";
  EXPECT_FALSE(second->beginArrival(Clock::now() + milliseconds(50))) << "the user's turn is taken";
  EXPECT_TRUE(otherUser->beginArrival(Clock::now())) << "another user is not held up";

  // Ends the first arrival from another thread, because this one is blocked in the call below; 30
  // s is only an upper bound on that wait.
  std::thread ender([&] {
    std::this_thread::sleep_for(milliseconds(50));
    first->endArrival();
  });
  EXPECT_TRUE(second->beginArrival(Clock::now() + std::chrono::seconds(30))) << "the turn passes when it ends";
  ender.join();
  // No endArrival() comes before this, so only the destructor can free the turn that the third
  // slot takes below.
  second.reset();  // a slot destroyed while arriving gives the turn back
  auto third = shares.admit(1000);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->beginArrival(Clock::now()));
}

}  // namespace
}  // namespace ulmik::ipc
