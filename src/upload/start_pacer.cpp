#include "upload/start_pacer.h"

#include <algorithm>

namespace lodestow {
namespace {

using Seconds = std::chrono::duration<double>;

// A cut leaves this share of the pace that was too high.
constexpr double cut = 0.7;
// While batches are taken, the pace rises by this share a second.
constexpr double rise_per_second = 0.05;
// The slowest pace, one batch a minute, and the fastest worth keeping.
constexpr double slowest = 1.0 / 60;
constexpr double fastest = 1e6;

StartPacer::Clock::duration period_of(double rate) {
  return std::chrono::duration_cast<StartPacer::Clock::duration>(Seconds(1.0 / rate));
}

}  // namespace

std::optional<double> StartPacer::rate() const {
  if (rate_ <= 0) return std::nullopt;
  return rate_;
}

void StartPacer::started(Clock::time_point now) {
  if (rate_ <= 0) return;
  // A start a little late (the loop woke after its time) may catch up half
  // a period, so the pace does not drift below its rate.
  const Clock::duration period = period_of(rate_);
  next_start_ = std::max(next_start_, now - period / 2) + period;
}

void StartPacer::taken(Clock::time_point sent_at, Clock::time_point now) {
  // Smoothed as TCP smooths its round-trip time: an eighth of each new one.
  const Clock::duration sample = now - sent_at;
  round_trip_ = round_trip_ == Clock::duration::zero() ? sample : round_trip_ + (sample - round_trip_) / 8;
  if (rate_ <= 0) return;
  const Seconds since = std::min<Clock::duration>(now - last_raise_, std::chrono::seconds(1));
  last_raise_ = now;
  rate_ = std::min(fastest, rate_ * (1 + rise_per_second * since.count()));
}

std::optional<double> StartPacer::refused(Clock::time_point sent_at, Clock::time_point now) {
  if (rate_ <= 0) {
    // Nothing taken yet: the refused batch's own wait is all.
    if (round_trip_ <= Clock::duration::zero()) return std::nullopt;
    rate_ = cut / Seconds(round_trip_).count();
  } else {
    // A request started before the last cut was started at a pace already cut for.
    if (sent_at < last_cut_) return std::nullopt;
    rate_ *= cut;
  }
  rate_ = std::clamp(rate_, slowest, fastest);
  last_cut_ = now;
  last_raise_ = now;
  next_start_ = std::max(next_start_, now + period_of(rate_));
  return rate_;
}

}  // namespace lodestow
