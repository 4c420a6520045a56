#include "upload/throttle_policy.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <random>

#include "base/counted.h"

namespace lodestow {
namespace {

using std::chrono::milliseconds;

constexpr long max_retry_after_seconds = 60;
// The waits of a batch refused without advice, by how often it was refused before.
constexpr std::array<milliseconds, 7> backoff_steps{milliseconds(500),   milliseconds(1000),  milliseconds(2000),
                                                    milliseconds(4000),  milliseconds(8000),  milliseconds(16000),
                                                    milliseconds(30000)};
// How long the refusals of one round trip are counted, at least and at most.
constexpr milliseconds shortest_count{5};
constexpr milliseconds longest_count{500};
// A found allowance probes for one more place at least once in this many batches taken.
constexpr std::size_t longest_probe = 1024;

// "9.6 batches", "1 batch", "0.5 batches": a pace to one decimal.
std::string counted_rate(double rate) {
  const std::string number = fmt::format("{:.1f}", rate);
  if (number == "1.0") return "1 batch";
  return (number.ends_with(".0") ? number.substr(0, number.size() - 2) : number) + " batches";
}

}  // namespace

ThrottlePolicy::ThrottlePolicy(std::size_t parallel, std::chrono::seconds give_up_after, Jitter jitter,
                               Allowance kind)
    : parallel_(std::max<std::size_t>(1, parallel)),
      found_(kind == Allowance::found),
      give_up_after_(give_up_after),
      jitter_(std::move(jitter)),
      allowance_(found_ ? 1 : parallel_),
      probe_every_(parallel_) {}

ThrottlePolicy::Clock::time_point ThrottlePolicy::next_start() const {
  return std::max(hold_until_, pacer_.next_start());
}

void ThrottlePolicy::started(Clock::time_point now, std::size_t on_wire) {
  pacer_.started(now);
  if (on_wire >= allowance_) round_full_ = true;
}

ThrottlePolicy::Jitter ThrottlePolicy::random_jitter() {
  return [engine = std::minstd_rand(std::random_device{}()),
          spread = std::uniform_real_distribution<double>(0.75, 1.25)]() mutable { return spread(engine); };
}

ThrottlePolicy::Clock::duration ThrottlePolicy::backoff(int earlier_refusals) {
  const int last = static_cast<int>(backoff_steps.size()) - 1;
  const auto step = static_cast<std::size_t>(std::clamp(earlier_refusals, 0, last));
  const double factor = std::clamp(jitter_(), 0.75, 1.25);
  return std::chrono::duration_cast<Clock::duration>(backoff_steps[step] * factor);
}

ThrottlePolicy::Clock::duration ThrottlePolicy::throttled(long status, std::optional<long> retry_after,
                                                          int earlier_refusals, Clock::time_point sent_at,
                                                          Clock::time_point now) {
  if (!refusing_since_) refusing_since_ = now;
  Clock::duration wait = backoff(earlier_refusals);
  std::optional<long> advised;
  if (retry_after && *retry_after > 0) {
    advised = std::min(*retry_after, max_retry_after_seconds);
    wait = std::chrono::seconds(*advised);
    hold_until_ = std::max(hold_until_, now + wait);
  }
  // One place cannot fall: only fewer starts a second can help a service
  // that gave no advice (a 409 is about one key, not the pace). An answer to
  // a request sent before the last fall was already counted in it.
  if (allowance_ == 1) {
    if (!advised && status != 409 && sent_at >= last_fall_) {
      if (auto rate = pacer_.refused(sent_at, now)) {
        pace_told_.push_back(fmt::format("The service asks for fewer requests (HTTP {}): now up to {} a second.",
                                         status, counted_rate(*rate)));
      }
    }
    return wait;
  }
  if (sent_at < last_fall_) return wait;
  if (!decide_at_) {
    const auto round_trip = std::chrono::duration_cast<milliseconds>(now - sent_at);
    decide_at_ = now + std::clamp(round_trip, shortest_count, longest_count);
    refusals_ = 0;
    counted_sent_from_ = sent_at;
    refusing_status_ = status;
    refusing_wait_.reset();
    hold_until_ = std::max(hold_until_, *decide_at_);
  }
  ++refusals_;
  counted_sent_from_ = std::min(counted_sent_from_, sent_at);
  if (advised) refusing_wait_ = std::max(refusing_wait_.value_or(0), *advised);
  return wait;
}

std::optional<std::string> ThrottlePolicy::taken(Clock::time_point sent_at, Clock::time_point now,
                                                 bool all_in_use) {
  refusing_since_.reset();
  minutes_told_ = 0;
  latest_taken_sent_ = std::max(latest_taken_sent_, sent_at);
  pacer_.taken(sent_at, now);
  if (found_ && sent_at >= round_start_) round_trip(now - sent_at, now);
  // Until the service refuses, round trips alone size a found allowance;
  // while the starts are paced, a place more would not be used.
  if ((found_ && !refused_before_) || pacer_.rate()) return std::nullopt;
  // A place that was not used says nothing about whether one more would be taken.
  if (allowance_ == parallel_ || !all_in_use || ++taken_since_change_ < probe_every_) return std::nullopt;
  taken_since_change_ = 0;
  settled_ = std::max(settled_, allowance_);
  ++allowance_;
  probed_ = true;
  return fmt::format("Now up to {} in flight.", counted(allowance_, "batch", "batches"));
}

// One answer of the round; when the round is whole, its mean round trip
// against the floor decides the allowance.
void ThrottlePolicy::round_trip(Clock::duration taken_in, Clock::time_point now) {
  round_total_ += taken_in;
  if (++round_answers_ * 2 < round_size_) return;
  const Clock::duration mean = round_total_ / static_cast<long>(round_answers_);
  const Clock::duration floor = floor_.add(mean, now);
  if (mean * 2 > floor * 3) {
    // Requests queue in the service: keep what it works on at once.
    const auto kept = static_cast<std::size_t>(static_cast<double>(allowance_) * floor / mean);
    allowance_ = std::clamp<std::size_t>(kept, 1, allowance_);
    doubling_ = false;
  } else if (round_full_ && (!refused_before_ || allowance_ < settled_)) {
    // After refusals, round trips only restore what the service has taken.
    allowance_ = std::min(refused_before_ ? settled_ : parallel_, doubling_ ? allowance_ * 2 : allowance_ + 1);
  }
  new_round(now);
}

void ThrottlePolicy::new_round(Clock::time_point now) {
  round_start_ = now;
  round_size_ = allowance_;
  round_answers_ = 0;
  round_total_ = Clock::duration::zero();
  round_full_ = false;
}

std::optional<std::string> ThrottlePolicy::fall(std::size_t on_wire, Clock::time_point now) {
  // Part of the requests sent with the refused ones are still on the wire or were taken.
  const bool only_part = on_wire > 0 || latest_taken_sent_ >= counted_sent_from_;
  const std::size_t before = allowance_;
  // Less than half while the service still works on some, half when it
  // refused all. A found allowance falls by the number refused: it grew by
  // doubling or by one, so the refusals are what went beyond the limit.
  if (only_part) {
    const std::size_t floor = before > 2 && !found_ ? before / 2 + 1 : 1;
    allowance_ = std::clamp(before > refusals_ ? before - refusals_ : 1, floor, before);
  } else {
    allowance_ = std::max<std::size_t>(1, before / 2);
  }
  taken_since_change_ = 0;
  // A found allowance probes half as often after each probe the service refused.
  if (found_ && probed_) probe_every_ = std::min(probe_every_ * 2, longest_probe);
  probed_ = false;
  refused_before_ = true;
  settled_ = allowance_;
  doubling_ = false;
  new_round(now);
  if (allowance_ == before) return std::nullopt;
  std::string wait = refusing_wait_ ? fmt::format(", new ones wait {} s", *refusing_wait_) : std::string();
  return fmt::format("The service asks for fewer requests (HTTP {}): now up to {} in flight{}.",
                     refusing_status_, counted(allowance_, "batch", "batches"), wait);
}

std::vector<std::string> ThrottlePolicy::tick(Clock::time_point now, std::size_t on_wire) {
  std::vector<std::string> lines;
  if (decide_at_ && now >= *decide_at_) {
    decide_at_.reset();
    last_fall_ = now;
    if (auto line = fall(on_wire, now)) lines.push_back(std::move(*line));
  }
  for (std::string& line : pace_told_) lines.push_back(std::move(line));
  pace_told_.clear();
  // At the timeout the run gives up: no "still trying" just before it.
  if (refusing_since_ && !gave_up(now)) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - *refusing_since_).count();
    if (minutes > minutes_told_) {
      minutes_told_ = static_cast<int>(minutes);
      lines.push_back(fmt::format("The service has held back uploads for {} min; still trying.", minutes));
    }
  }
  return lines;
}

bool ThrottlePolicy::gave_up(Clock::time_point now) const {
  return refusing_since_ && now - *refusing_since_ >= give_up_after_;
}

std::optional<ThrottlePolicy::Clock::time_point> ThrottlePolicy::next_event() const {
  std::optional<Clock::time_point> next = decide_at_;
  if (refusing_since_) {
    for (Clock::time_point at : {*refusing_since_ + give_up_after_,
                                 *refusing_since_ + std::chrono::minutes(minutes_told_ + 1)}) {
      if (!next || at < *next) next = at;
    }
  }
  return next;
}

}  // namespace lodestow
