// The throttle policy driven as the batch loop drives it, against simulated
// services on a simulated clock: a slow service without a limit, one whose
// workers queue what they cannot take, one that refuses beyond a number at
// once, and a rate limit that refuses without Retry-After. --parallel auto
// must come close to the best fixed --parallel on each without being told
// which it is, and refuse little on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "upload/throttle_policy.h"

namespace lodestow {
namespace {

using namespace std::chrono_literals;
using Clock = ThrottlePolicy::Clock;
using Duration = Clock::duration;

// A service: given when a request arrives, when its answer comes and whether
// the batch was taken. It may keep state (workers, tokens, requests at once).
class Service {
 public:
  virtual ~Service() = default;
  struct Answer {
    Clock::time_point at;
    bool taken;
  };
  virtual Answer arrive(Clock::time_point now) = 0;
  // The request answered at `at` leaves the service.
  virtual void leave(Clock::time_point) {}
};

constexpr Duration refusal_time = 1ms;

class Slow : public Service {
 public:
  explicit Slow(Duration latency) : latency_(latency) {}
  Answer arrive(Clock::time_point now) override { return {now + latency_, true}; }

 private:
  Duration latency_;
};

// W workers; a request waits for the first free one, in order of arrival.
class Workers : public Service {
 public:
  Workers(std::size_t workers, Duration work) : free_at_(workers, Clock::time_point{}), work_(work) {}
  Answer arrive(Clock::time_point now) override {
    auto first = std::min_element(free_at_.begin(), free_at_.end());
    *first = std::max(*first, now) + work_;
    return {*first, true};
  }

 private:
  std::vector<Clock::time_point> free_at_;
  Duration work_;
};

class AtOnceLimit : public Service {
 public:
  AtOnceLimit(int limit, Duration latency) : limit_(limit), latency_(latency) {}
  Answer arrive(Clock::time_point now) override {
    // Requests answered by now have left.
    while (!busy_.empty() && busy_.top() <= now) busy_.pop();
    if (static_cast<int>(busy_.size()) >= limit_) return {now + refusal_time, false};
    busy_.push(now + latency_);
    return {now + latency_, true};
  }

 private:
  int limit_;
  Duration latency_;
  std::priority_queue<Clock::time_point, std::vector<Clock::time_point>, std::greater<>> busy_;
};

// A token bucket holding one second's worth, full at the start.
class RateLimit : public Service {
 public:
  RateLimit(double rate, Duration latency) : rate_(rate), tokens_(rate), latency_(latency) {}
  Answer arrive(Clock::time_point now) override {
    if (last_) tokens_ = std::min(rate_, tokens_ + std::chrono::duration<double>(now - *last_).count() * rate_);
    last_ = now;
    if (tokens_ < 1) return {now + refusal_time, false};
    tokens_ -= 1;
    return {now + latency_, true};
  }

 private:
  double rate_;
  double tokens_;
  std::optional<Clock::time_point> last_;
  Duration latency_;
};

struct Outcome {
  Duration wall{};
  std::size_t requests = 0;
  std::size_t refused = 0;
  std::size_t most_allowed = 0;

  double refused_share() const { return static_cast<double>(refused) / static_cast<double>(requests); }
};

// The batch loop in small: batches waiting to be sent again go first, a
// start waits for a place and for the policy's next start, every answer
// costs the client a little time (recording it), as does every start.
Outcome upload(Service& service, std::size_t batches, std::size_t parallel, ThrottlePolicy::Allowance kind) {
  constexpr Duration start_cost = 300us;
  constexpr Duration answer_cost = 1ms;
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  ThrottlePolicy policy(parallel, 600s, [] { return 1.0; }, kind);
  struct Sent {
    Clock::time_point answer_at;
    Clock::time_point sent_at;
    bool taken;
    int refusals;
    bool operator>(const Sent& other) const { return answer_at > other.answer_at; }
  };
  std::priority_queue<Sent, std::vector<Sent>, std::greater<>> wire;
  std::multimap<Clock::time_point, int> waiting;  // refused batches by when they may go again, with their refusals
  std::size_t formed = 0, done = 0;
  Outcome outcome;
  Clock::time_point now = t0;
  while (done < batches) {
    policy.tick(now, wire.size());
    while (now >= policy.next_start() && wire.size() < policy.allowance()) {
      int refusals = 0;
      if (!waiting.empty() && waiting.begin()->first <= now) {
        refusals = waiting.begin()->second;
        waiting.erase(waiting.begin());
      } else if (formed < batches) {
        ++formed;
      } else {
        break;
      }
      const Service::Answer answer = service.arrive(now);
      wire.push({answer.at, now, answer.taken, refusals});
      ++outcome.requests;
      policy.started(now, wire.size());
      now += start_cost;
    }
    outcome.most_allowed = std::max(outcome.most_allowed, policy.allowance());
    // The next thing to happen: an answer, a start that becomes possible, a decision of the policy.
    Clock::time_point next = Clock::time_point::max();
    if (!wire.empty()) next = wire.top().answer_at;
    const bool startable = formed < batches || !waiting.empty();
    if (startable && wire.size() < policy.allowance()) {
      Clock::time_point can = std::max(now, policy.next_start());
      if (formed == batches) can = std::max(can, waiting.begin()->first);
      next = std::min(next, can);
    }
    if (auto event = policy.next_event()) next = std::min(next, std::max(now, *event));
    EXPECT_NE(next, Clock::time_point::max()) << "the loop would wait for ever";
    if (next == Clock::time_point::max()) break;
    now = std::max(now, next);
    while (!wire.empty() && wire.top().answer_at <= now) {
      const Sent sent = wire.top();
      wire.pop();
      if (sent.taken) {
        ++done;
        policy.taken(sent.sent_at, now, wire.size() + 1 >= policy.allowance());
      } else {
        ++outcome.refused;
        const Duration wait = policy.throttled(429, std::nullopt, sent.refusals, sent.sent_at, now);
        waiting.emplace(now + wait, sent.refusals + 1);
      }
      now += answer_cost;
    }
  }
  outcome.wall = now - t0;
  return outcome;
}

struct Shape {
  std::string name;
  std::function<std::unique_ptr<Service>()> make;
  std::size_t batches;
  Duration least;  // the shortest time the service allows, when it is known
};

TEST(PaceFinding, AutoComesCloseToTheBestFixedParallelOnEveryKindOfService) {
  for (const Shape& shape : std::vector<Shape>{
           {"50 ms, no limit", [] { return std::make_unique<Slow>(50ms); }, 500, {}},
           {"4 workers queueing", [] { return std::make_unique<Workers>(4, 50ms); }, 500, {}},
           {"4 at once", [] { return std::make_unique<AtOnceLimit>(4, 50ms); }, 500, {}},
           {"10 a second", [] { return std::make_unique<RateLimit>(10, 50ms); }, 200, 19s},
       }) {
    Duration best = Duration::max();
    std::string figures;
    for (std::size_t parallel : {1, 2, 4, 8, 16, 32}) {
      auto service = shape.make();
      const Outcome fixed = upload(*service, shape.batches, parallel, ThrottlePolicy::Allowance::fixed);
      best = std::min(best, fixed.wall);
      figures += " " + std::to_string(parallel) + ": " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(fixed.wall).count()) + " ms";
    }
    auto service = shape.make();
    const Outcome found =
        upload(*service, shape.batches, ThrottlePolicy::most_found, ThrottlePolicy::Allowance::found);
    const auto ms = [](Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    const std::string told = shape.name + ": auto " + std::to_string(ms(found.wall)) + " ms, " +
                             std::to_string(found.refused) + " of " + std::to_string(found.requests) +
                             " refused, most allowed " + std::to_string(found.most_allowed) + ";" + figures;
    EXPECT_LE(static_cast<double>(found.wall.count()), 1.2 * static_cast<double>(best.count())) << told;
    if (shape.least != Duration{}) {
      EXPECT_LE(static_cast<double>(found.wall.count()), 1.25 * static_cast<double>(shape.least.count())) << told;
    }
    EXPECT_LE(found.refused_share(), 0.10) << told;
  }
}

}  // namespace
}  // namespace lodestow
