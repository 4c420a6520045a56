#include "upload/throttle_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace lodestow {
namespace {

using namespace std::chrono_literals;
using Clock = ThrottlePolicy::Clock;

// A fake clock: the policy only ever sees the times it is given.
const Clock::time_point t0 = Clock::time_point{} + 1h;

ThrottlePolicy::Jitter fixed(double factor) {
  return [factor] { return factor; };
}

TEST(ThrottlePolicy, WaitsBackOffPerBatchWithJitterOrFollowTheRetryAfter) {
  struct Case {
    std::optional<long> retry_after;
    int earlier_refusals;
    double jitter;
    Clock::duration wait;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, 0, 1.0, 500ms}, {std::nullopt, 1, 1.0, 1s},  {std::nullopt, 2, 1.0, 2s},
           {std::nullopt, 3, 1.0, 4s},    {std::nullopt, 4, 1.0, 8s},  {std::nullopt, 5, 1.0, 16s},
           {std::nullopt, 6, 1.0, 30s},   {std::nullopt, 40, 1.0, 30s},
           {std::nullopt, 1, 0.75, 750ms}, {std::nullopt, 1, 1.25, 1250ms},
           {std::nullopt, 1, 9.0, 1250ms},  // a broken random source stays within a quarter
           {0L, 2, 1.0, 2s},                 // a Retry-After of 0 is no advice
           {7L, 5, 1.25, 7s},                // the service's own wait, without jitter
           {3600L, 0, 1.0, 60s},
       }) {
    ThrottlePolicy policy(1, 600s, fixed(c.jitter));
    EXPECT_EQ(policy.throttled(429, c.retry_after, c.earlier_refusals, t0, t0 + 1s), c.wait)
        << c.retry_after.value_or(-1) << " " << c.earlier_refusals << " " << c.jitter;
  }
}

TEST(ThrottlePolicy, ARetryAfterHoldsEveryStartNotOnlyTheRefusedBatch) {
  ThrottlePolicy policy(4, 600s, fixed(1.0));
  policy.throttled(503, 5L, 0, t0, t0 + 1s);
  EXPECT_GE(policy.hold_until(), t0 + 6s);
  policy.throttled(503, 2L, 0, t0, t0 + 1s);
  EXPECT_GE(policy.hold_until(), t0 + 6s) << "a shorter wait does not cut a longer hold";
  ThrottlePolicy unadvised(4, 600s, fixed(1.0));
  unadvised.throttled(429, std::nullopt, 0, t0, t0 + 100ms);
  EXPECT_LT(unadvised.hold_until(), t0 + 1s) << "without Retry-After only the refused batch waits";
}

TEST(ThrottlePolicy, FallsOncePerRoundTripByLessThanHalfWhenOnlyPartIsRefused) {
  ThrottlePolicy policy(8, 600s, fixed(1.0));
  // 8 sent at t0; 6 refused within 1 ms while 2 are still being worked on.
  for (int i = 0; i < 6; ++i) policy.throttled(429, std::nullopt, 0, t0, t0 + 1ms + i * 100us);
  EXPECT_EQ(policy.allowance(), 8u) << "the refusals of the round trip are counted first";
  ASSERT_TRUE(policy.next_event().has_value());
  const Clock::time_point decide = *policy.next_event();
  EXPECT_GE(policy.hold_until(), decide) << "no start while they are counted";
  EXPECT_TRUE(policy.tick(decide - 1ms, 2).empty());
  EXPECT_EQ(policy.tick(decide, 2),
            std::vector<std::string>{"The service asks for fewer requests (HTTP 429): now up to 5 batches in flight."});
  EXPECT_EQ(policy.allowance(), 5u);
  // A late answer to a request sent before the fall says nothing new.
  policy.throttled(429, std::nullopt, 0, t0, decide + 50ms);
  EXPECT_TRUE(policy.tick(decide + 1s, 2).empty());
  EXPECT_EQ(policy.allowance(), 5u);
  // One refusal out of five sent after the fall: down by one.
  const Clock::time_point later = decide + 2s;
  policy.throttled(429, std::nullopt, 1, later, later + 1ms);
  policy.tick(later + 1s, 4);
  EXPECT_EQ(policy.allowance(), 4u);
}

TEST(ThrottlePolicy, HalvesWhenEveryRequestWasRefusedAndNeverFallsBelowOne) {
  ThrottlePolicy policy(16, 600s, fixed(1.0));
  Clock::time_point now = t0;
  std::vector<std::size_t> allowances;
  for (int round = 0; round < 6; ++round) {
    policy.throttled(503, 1L, round, now, now + 1ms);
    now += 2s;
    auto lines = policy.tick(now, 0);
    allowances.push_back(policy.allowance());
    if (round == 0) {
      EXPECT_EQ(lines, std::vector<std::string>{"The service asks for fewer requests (HTTP 503): now up to 8 batches "
                                                "in flight, new ones wait 1 s."});
    }
  }
  EXPECT_EQ(allowances, (std::vector<std::size_t>{8, 4, 2, 1, 1, 1}));
}

TEST(ThrottlePolicy, GrowsBackByOneForEveryParallelBatchesTakenWithEveryPlaceInUse) {
  ThrottlePolicy policy(4, 600s, fixed(1.0));
  policy.throttled(429, std::nullopt, 0, t0, t0 + 1ms);
  policy.tick(t0 + 1s, 0);
  ASSERT_EQ(policy.allowance(), 2u);
  const Clock::time_point sent = t0 + 2s;
  for (int i = 0; i < 8; ++i) {
    EXPECT_FALSE(policy.taken(sent, false).has_value()) << "a place not in use proves nothing";
  }
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(policy.taken(sent, true).has_value());
  EXPECT_EQ(policy.taken(sent, true), "Now up to 3 batches in flight.");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(policy.taken(sent, true).has_value());
  EXPECT_EQ(policy.taken(sent, true), "Now up to 4 batches in flight.");
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(policy.taken(sent, true).has_value()) << "never beyond --parallel";
  EXPECT_EQ(policy.allowance(), 4u);
}

TEST(ThrottlePolicy, GivesUpOnlyAfterTheTimeoutWithoutABatchTakenAndTellsEachMinute) {
  ThrottlePolicy policy(1, 600s, fixed(1.0));
  EXPECT_FALSE(policy.next_event().has_value()) << "nothing to wake up for";
  policy.throttled(429, std::nullopt, 0, t0, t0);
  EXPECT_EQ(policy.next_event(), t0 + 1min);
  EXPECT_TRUE(policy.tick(t0 + 59s, 0).empty());
  EXPECT_EQ(policy.tick(t0 + 1min, 0),
            std::vector<std::string>{"The service has held back uploads for 1 min; still trying."});
  EXPECT_TRUE(policy.tick(t0 + 90s, 0).empty()) << "once per minute";
  EXPECT_EQ(policy.tick(t0 + 3min + 5s, 0),
            std::vector<std::string>{"The service has held back uploads for 3 min; still trying."});
  // A batch taken ends the hold: the ten minutes start again at the next refusal.
  policy.taken(t0 + 4min, false);
  EXPECT_FALSE(policy.gave_up(t0 + 11min));
  policy.throttled(503, std::nullopt, 6, t0 + 5min, t0 + 5min);
  EXPECT_FALSE(policy.gave_up(t0 + 15min - 1s));
  EXPECT_TRUE(policy.gave_up(t0 + 15min));
  ASSERT_TRUE(policy.next_event().has_value());
  EXPECT_LE(*policy.next_event(), t0 + 15min) << "the loop wakes for the give-up, not only for answers";
}

// The run gives up at the timeout: the minute it reaches is not told as
// one more minute of trying.
TEST(ThrottlePolicy, TheMinuteOfTheTimeoutIsNotToldAsStillTrying) {
  ThrottlePolicy policy(1, 120s, fixed(1.0));
  policy.throttled(429, std::nullopt, 0, t0, t0);
  EXPECT_EQ(policy.tick(t0 + 1min, 0).size(), 1u);
  EXPECT_TRUE(policy.gave_up(t0 + 2min));
  EXPECT_TRUE(policy.tick(t0 + 2min, 0).empty());
}

}  // namespace
}  // namespace lodestow
