#pragma once
// Paces the starts of requests at a number of batches a second, for a service
// that refuses (429 or 503 without Retry-After) even one request at a time:
// fewer in flight cannot help it, only fewer a second can.
//
// The pace begins at the rate of batches the service took over the last few
// seconds, at most half the rate at which requests were started then
// (refusals included, so that rate is known to be too high), and at most 0.7
// of one request per round trip (one at a time was already too many). Every
// later refusal of a request started after the last cut cuts it again, to
// the rate taken and at most 0.7 of the pace. While the service takes
// batches, the pace rises by a twentieth a second, so that a service that can
// take more gets more, slowly, and a rate limit is seldom passed. Once the
// pace is twice what the service takes, something else limits the run and
// pacing ends until the next refusal. It reads no clock: the caller passes
// the time.
#include <chrono>
#include <deque>
#include <optional>

namespace lodestow {

class StartPacer {
 public:
  using Clock = std::chrono::steady_clock;

  // Batches a second; none while the starts are not paced.
  std::optional<double> rate() const;
  // No request may start before this time.
  Clock::time_point next_start() const { return next_start_; }

  void started(Clock::time_point now);
  void taken(Clock::time_point sent_at, Clock::time_point now);
  // A refusal without advice of a request started at sent_at. Returns the
  // new pace when it changed.
  std::optional<double> refused(Clock::time_point sent_at, Clock::time_point now);

 private:
  std::optional<double> measured(const std::deque<Clock::time_point>& events, std::optional<Clock::time_point> first,
                                 Clock::time_point now) const;
  void forget_before(Clock::time_point now);

  double rate_ = 0;  // 0: not pacing
  Clock::duration round_trip_{};  // of the batches taken, smoothed
  Clock::time_point next_start_{};
  Clock::time_point last_cut_{};
  Clock::time_point last_raise_{};
  // The starts and the batches taken of the last few seconds, and the first of each.
  std::deque<Clock::time_point> starts_;
  std::deque<Clock::time_point> takes_;
  std::optional<Clock::time_point> first_start_;
  std::optional<Clock::time_point> first_take_;
};

}  // namespace lodestow
