#include "upload/start_pacer.h"

#include <algorithm>

namespace lodestow {
namespace {

using Seconds = std::chrono::duration<double>;

// How far back the rates are measured.
constexpr std::chrono::seconds window{3};
// A cut leaves at most this share of the rate that was too high.
constexpr double cut = 0.7;
// The first cut leaves at most this share of the rate requests were started at.
constexpr double first_cut = 0.5;
// While batches are taken, the pace rises by this share a second.
constexpr double rise_per_second = 0.05;
// The slowest pace: one batch a minute (the service took nothing to measure).
constexpr double slowest = 1.0 / 60;

}  // namespace

std::optional<double> StartPacer::rate() const {
  if (rate_ <= 0) return std::nullopt;
  return rate_;
}

void StartPacer::forget_before(Clock::time_point now) {
  for (auto* events : {&starts_, &takes_}) {
    while (!events->empty() && now - events->front() > window) events->pop_front();
  }
}

// Events a second over the window, or since the first event when that is
// more recent; none from fewer than two events.
std::optional<double> StartPacer::measured(const std::deque<Clock::time_point>& events,
                                           std::optional<Clock::time_point> first, Clock::time_point now) const {
  if (events.size() < 2 || !first) return std::nullopt;
  const Seconds span = std::min<Clock::duration>(window, now - *first);
  if (span <= Clock::duration::zero()) return std::nullopt;
  return static_cast<double>(events.size()) / span.count();
}

void StartPacer::started(Clock::time_point now) {
  if (!first_start_) first_start_ = now;
  starts_.push_back(now);
  forget_before(now);
  if (rate_ <= 0) return;
  // A start a little late (the loop woke after its time) may catch up half
  // a period, so the pace does not drift below its rate.
  const auto period = std::chrono::duration_cast<Clock::duration>(Seconds(1.0 / rate_));
  next_start_ = std::max(next_start_, now - period / 2) + period;
}

void StartPacer::taken(Clock::time_point sent_at, Clock::time_point now) {
  if (!first_take_) first_take_ = now;
  // Smoothed as TCP smooths its round-trip time: an eighth of each new one.
  round_trip_ = round_trip_ == Clock::duration::zero() ? now - sent_at : round_trip_ + (now - sent_at - round_trip_) / 8;
  takes_.push_back(now);
  forget_before(now);
  if (rate_ <= 0) return;
  const Seconds since = std::min<Clock::duration>(now - last_raise_, std::chrono::seconds(1));
  last_raise_ = now;
  rate_ *= 1 + rise_per_second * since.count();
  const std::optional<double> taking = measured(takes_, first_take_, now);
  if (taking && rate_ >= 2 * *taking) {
    rate_ = 0;
    next_start_ = {};
  }
}

std::optional<double> StartPacer::refused(Clock::time_point sent_at, Clock::time_point now) {
  forget_before(now);
  // A request started before the last cut was started at a pace already cut for.
  if (rate_ > 0 && sent_at < last_cut_) return std::nullopt;
  const std::optional<double> taking = measured(takes_, first_take_, now);
  double too_high = rate_;
  if (rate_ <= 0) {
    // Nothing to measure from yet: the refused batch's own wait is all.
    const std::optional<double> starting = measured(starts_, first_start_, now);
    if (!starting || !taking) return std::nullopt;
    // Refusals included: far beyond what the service takes. And one
    // request at a time, a round trip apart, was already too many.
    too_high = *starting * first_cut / cut;
    if (round_trip_ > Clock::duration::zero()) too_high = std::min(too_high, 1 / Seconds(round_trip_).count());
  }
  rate_ = std::max(slowest, std::min(cut * too_high, taking.value_or(too_high)));
  last_cut_ = now;
  last_raise_ = now;
  const auto period = std::chrono::duration_cast<Clock::duration>(Seconds(1.0 / rate_));
  next_start_ = std::max(next_start_, now + period);
  return rate_;
}

}  // namespace lodestow
