// The per-user budget of logged refusals, on an injected clock: how many
// of a window are logged in full, when and what the summary counts, that
// users do not share a budget until the table is full, and that the table
// never grows past its bound however many uids come.
#include "service/refusal_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace ulmik::service {
namespace {

using std::chrono::seconds;

struct Clock {
  std::chrono::steady_clock::time_point now{};
  RefusalBudget::Clock function() {
    return [this] { return now; };
  }
};

std::string text(const std::vector<RefusalBudget::Summary>& summaries) {
  std::string out;
  for (const RefusalBudget::Summary& s : summaries) {
    out += (out.empty() ? "" : ", ") + (s.otherUsers ? std::string("others") : std::to_string(s.user)) + ":" +
           std::to_string(s.count);
  }
  return out;
}

TEST(RefusalBudget, CountsPerUserAndWindow) {
  Clock clock;
  RefusalBudget budget({3, seconds(30), 8}, clock.function());
  std::string handedOut;
  const auto refuse = [&](uid_t user, int count) {
    int inFull = 0;
    for (int i = 0; i < count; ++i) {
      RefusalBudget::Decision d = budget.refusal(user);
      inFull += d.inFull ? 1 : 0;
      const std::string t = text(d.summaries);
      handedOut += t.empty() ? "" : (handedOut.empty() ? "" : ", ") + t;
    }
    return inFull;
  };
  EXPECT_EQ(refuse(1000, 3), 3) << "within the budget";
  clock.now += seconds(1);
  EXPECT_EQ(refuse(1000, 4), 0) << "past it: counted";
  clock.now += seconds(1);
  EXPECT_EQ(refuse(1001, 5), 3) << "another user has a budget of its own";
  clock.now += seconds(27);
  EXPECT_EQ(refuse(1000, 1), 0) << "1000's window still runs at 29 s";
  EXPECT_EQ(handedOut, "");
  clock.now += seconds(1);
  EXPECT_EQ(refuse(1000, 2), 2) << "at 30 s a new window";
  EXPECT_EQ(handedOut, "1000:5") << "one summary for the window that ended";
  clock.now += seconds(2);
  EXPECT_EQ(text(budget.endedWindows()), "1001:2") << "without a refusal too";
  EXPECT_EQ(text(budget.endedWindows()), "") << "each summary once";
  EXPECT_EQ(refuse(1000, 2), 1);
  EXPECT_EQ(text(budget.flush()), "1000:1") << "at the stop, the running window's count";
  EXPECT_EQ(budget.trackedUsers(), 0U);
}

TEST(RefusalBudget, AWindowWithoutDroppedRefusalsOwesNoSummary) {
  Clock clock;
  RefusalBudget budget({3, seconds(30), 8}, clock.function());
  EXPECT_TRUE(budget.refusal(7).inFull);
  clock.now += seconds(60);
  EXPECT_EQ(text(budget.endedWindows()), "");
  EXPECT_EQ(budget.trackedUsers(), 0U) << "its entry is gone with its window";
}

TEST(RefusalBudget, MoreUsersThanTheTableShareOneBudgetAndMemoryStaysBounded) {
  Clock clock;
  RefusalBudget budget({2, seconds(30), 4}, clock.function());
  int inFull = 0;
  // 1000 uids, three refusals each, in one window.
  for (uid_t user = 0; user < 1000; ++user) {
    for (int i = 0; i < 3; ++i) {
      inFull += budget.refusal(user).inFull ? 1 : 0;
    }
  }
  EXPECT_EQ(budget.trackedUsers(), 4U);
  // Four users' own budgets (2 each) and the shared one (2).
  EXPECT_EQ(inFull, 4 * 2 + 2);
  clock.now += seconds(30);
  EXPECT_EQ(text(budget.endedWindows()), "0:1, 1:1, 2:1, 3:1, others:" + std::to_string(996 * 3 - 2));
  EXPECT_EQ(budget.trackedUsers(), 0U);
  EXPECT_TRUE(budget.refusal(999).inFull) << "a new window: the uid gets a budget of its own";
}

}  // namespace
}  // namespace ulmik::service
