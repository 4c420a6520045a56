#include "upload/throttle_policy.h"

#include <gtest/gtest.h>

namespace lodestow {
namespace {

using namespace std::chrono_literals;
using Clock = ThrottlePolicy::Clock;

// A fake clock: the policy only ever sees the times it is given.
const Clock::time_point t0{};

TEST(ThrottlePolicy, ShrinksOncePerRoundTripAndHoldsEveryStart) {
  ThrottlePolicy policy(8);
  EXPECT_EQ(policy.allowance(), 8u);
  // Two refusals to requests sent before the first refusal arrived: one shrink.
  ASSERT_TRUE(policy.throttled(429, t0, t0 + 2s, 1, t0 + 1s).has_value());
  EXPECT_EQ(policy.allowance(), 4u);
  EXPECT_FALSE(policy.throttled(429, t0 + 500ms, t0 + 3s, 1, t0 + 2s).has_value());
  EXPECT_EQ(policy.allowance(), 4u);
  EXPECT_EQ(policy.hold_until(), t0 + 3s) << "every start waits for the latest due time";
  // A request sent after the shrink and refused again shrinks once more.
  auto notice = policy.throttled(503, t0 + 3s, t0 + 5s, 2, t0 + 4s);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(*notice, "The service asks for fewer requests (HTTP 503): now up to 2 batches in flight, new ones wait 2 s.");
}

TEST(ThrottlePolicy, NeverBelowOneAndGrowsBackByOneForEveryParallelBatchesTaken) {
  ThrottlePolicy policy(4);
  policy.throttled(429, t0, t0, 0, t0 + 1s);
  policy.throttled(429, t0 + 2s, t0, 0, t0 + 3s);
  EXPECT_FALSE(policy.throttled(429, t0 + 4s, t0, 0, t0 + 5s).has_value()) << "already at 1";
  EXPECT_EQ(policy.allowance(), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(policy.taken().has_value());
  EXPECT_EQ(policy.taken(), "Now up to 2 batches in flight.");
  for (int i = 0; i < 8; ++i) policy.taken();
  EXPECT_EQ(policy.allowance(), 4u) << "never beyond --parallel";
}

}  // namespace
}  // namespace lodestow
