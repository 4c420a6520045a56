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
    EXPECT_FALSE(policy.taken(sent, sent + 50ms, false).has_value()) << "a place not in use proves nothing";
  }
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(policy.taken(sent, sent + 50ms, true).has_value());
  EXPECT_EQ(policy.taken(sent, sent + 50ms, true), "Now up to 3 batches in flight.");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(policy.taken(sent, sent + 50ms, true).has_value());
  EXPECT_EQ(policy.taken(sent, sent + 50ms, true), "Now up to 4 batches in flight.");
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(policy.taken(sent, sent + 50ms, true).has_value()) << "never beyond --parallel";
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
  policy.taken(t0 + 4min, t0 + 4min, false);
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

namespace lodestow {
namespace {

using namespace std::chrono_literals;
using Clock = ThrottlePolicy::Clock;
const Clock::time_point start = Clock::time_point{} + 1h;

// One round: as many requests as the allowance, sent at `at` and taken after round_trip.
// all_in_use: as the batch loop tells it when the answers come (the throttle's probe counts only those).
void round_of(ThrottlePolicy& policy, Clock::time_point at, Clock::duration round_trip, bool all_in_use = true) {
  const std::size_t n = policy.allowance();
  for (std::size_t i = 1; i <= n; ++i) policy.started(at, i);
  for (std::size_t i = 0; i < n; ++i) policy.taken(at, at + round_trip, all_in_use);
}

TEST(FoundAllowance, DoublesPerRoundNearTheFloorShrinksWhenRequestsQueueThenGrowsByOne) {
  ThrottlePolicy policy(ThrottlePolicy::most_found, 600s, [] { return 1.0; }, ThrottlePolicy::Allowance::found);
  EXPECT_EQ(policy.allowance(), 1u);
  Clock::time_point now = start;
  std::vector<std::size_t> allowances;
  for (int i = 0; i < 4; ++i) {
    round_of(policy, now, 50ms + i * 2ms);  // within half again of the floor
    now += 60ms;
    allowances.push_back(policy.allowance());
  }
  EXPECT_EQ(allowances, (std::vector<std::size_t>{2, 4, 8, 16}));
  round_of(policy, now, 100ms);  // twice the floor: requests queue
  now += 110ms;
  EXPECT_EQ(policy.allowance(), 8u) << "shrinks in the ratio of floor to round trip";
  round_of(policy, now, 50ms);
  now += 60ms;
  EXPECT_EQ(policy.allowance(), 9u) << "then grows by one";
  // A round that did not use every place says nothing about one more.
  for (int i = 0; i < 9; ++i) policy.started(now, 1);
  for (int i = 0; i < 9; ++i) policy.taken(now, now + 50ms, false);
  EXPECT_EQ(policy.allowance(), 9u);
  // A late answer to a request of an earlier round is not part of this one.
  policy.taken(start, now + 1s, true);
  EXPECT_EQ(policy.allowance(), 9u);
}

TEST(FoundAllowance, NeverAboveItsMostAndOnceTheServiceRefusedRoundTripsRestoreOnlyWhatItTook) {
  ThrottlePolicy policy(ThrottlePolicy::most_found, 600s, [] { return 1.0; }, ThrottlePolicy::Allowance::found);
  Clock::time_point now = start;
  for (int i = 0; i < 10; ++i, now += 60ms) round_of(policy, now, 50ms);
  EXPECT_EQ(policy.allowance(), ThrottlePolicy::most_found);
  // 64 sent, 4 refused while the rest are being worked on.
  for (int i = 0; i < 4; ++i) policy.throttled(429, std::nullopt, 0, now, now + 1ms);
  now += 1s;
  EXPECT_EQ(policy.tick(now, 60),
            std::vector<std::string>{"The service asks for fewer requests (HTTP 429): now up to 60 batches in flight."});
  round_of(policy, now, 50ms);
  EXPECT_EQ(policy.allowance(), 60u) << "the refusals showed the limit; only the throttle's slow probe looks beyond";
  round_of(policy, now + 60ms, 50ms);
  EXPECT_EQ(policy.allowance(), 61u) << "one more for every 64 taken with every place in use";
  // Requests queue: it shrinks; short round trips bring it back by one a
  // round to what the service took, not beyond.
  now += 1s;
  round_of(policy, now, 100ms, false);
  EXPECT_EQ(policy.allowance(), 30u);
  for (int i = 0; i < 40; ++i) round_of(policy, now += 60ms, 50ms, false);
  EXPECT_EQ(policy.allowance(), 60u) << "the probe's 61st place was not yet known to be taken";
}

TEST(Pacing, StartsArePacedOnlyWhenOneAtATimeIsRefusedWithoutAdvice) {
  // Ten batches taken, one every 60 ms, each after 50 ms; then a 429.
  const auto ten_taken = [](ThrottlePolicy& policy) {
    for (int i = 0; i < 10; ++i) {
      policy.started(start + i * 60ms, 1);
      policy.taken(start + i * 60ms, start + i * 60ms + 50ms, true);
    }
  };
  const Clock::time_point refused_at = start + 601ms;
  {
    ThrottlePolicy policy(1, 600s, [] { return 1.0; });
    ten_taken(policy);
    policy.started(start + 600ms, 1);
    policy.throttled(429, std::nullopt, 0, start + 600ms, refused_at);
    ASSERT_TRUE(policy.pace().has_value());
    // 0.7 of one request per 50 ms round trip.
    EXPECT_NEAR(*policy.pace(), 14.0, 0.01);
    EXPECT_EQ(policy.tick(refused_at, 0),
              std::vector<std::string>{"The service asks for fewer requests (HTTP 429): now up to 14 batches a second."});
    EXPECT_GE(policy.next_start(), refused_at + 70ms) << "a start waits for its turn";
    // Starts follow one another at the pace.
    const Clock::time_point first = policy.next_start();
    policy.started(first, 1);
    EXPECT_NEAR(std::chrono::duration<double>(policy.next_start() - first).count(), 1 / 14.0, 0.002);
    // A refusal of a request sent before the cut says nothing new.
    policy.throttled(429, std::nullopt, 0, start + 600ms, first);
    EXPECT_NEAR(*policy.pace(), 14.0, 0.01);
    // While batches are taken the pace rises, slowly.
    Clock::time_point now = first;
    for (int i = 0; i < 20; ++i, now += 120ms) policy.taken(now - 50ms, now, true);
    EXPECT_GT(*policy.pace(), 14.0 * 1.1);
    EXPECT_LT(*policy.pace(), 14.0 * 1.15) << "a twentieth a second over 2.4 s";
    // A refusal of a request started since then cuts it to 0.7 of itself.
    const double before = *policy.pace();
    policy.started(now, 1);
    policy.throttled(429, std::nullopt, 0, now, now + 1ms);
    EXPECT_NEAR(*policy.pace(), 0.7 * before, 0.001);
  }
  struct Unpaced {
    std::size_t parallel;
    long status;
    std::optional<long> retry_after;
    const char* why;
  };
  for (const Unpaced& c : std::vector<Unpaced>{{1, 429, 2L, "a Retry-After keeps its meaning"},
                                                {1, 409, std::nullopt, "a 409 is about one key"},
                                                {4, 503, std::nullopt, "fewer in flight may still help"}}) {
    ThrottlePolicy policy(c.parallel, 600s, [] { return 1.0; });
    ten_taken(policy);
    policy.throttled(c.status, c.retry_after, 0, start + 600ms, refused_at);
    EXPECT_FALSE(policy.pace().has_value()) << c.why;
  }
  ThrottlePolicy fresh(1, 600s, [] { return 1.0; });
  fresh.started(start, 1);
  fresh.throttled(429, std::nullopt, 0, start, start + 1ms);
  EXPECT_FALSE(fresh.pace().has_value()) << "nothing taken yet to measure a pace from";
}

}  // namespace
}  // namespace lodestow
