#pragma once
// Paces the starts of requests at a number of batches a second, for a service
// that refuses (429 or 503 without Retry-After) even one request at a time:
// fewer in flight cannot help it, only fewer a second can.
//
// The pace begins at 0.7 of one request per round trip (the smoothed round
// trip of the batches taken): one at a time, a round trip apart, was already
// too many. Every later refusal of a request started after the last cut
// cuts the pace to 0.7 of itself. While the service takes batches, the pace
// rises by a twentieth a second, so that a service that can take more gets
// more, slowly, and a rate limit is seldom passed; a pace above what the
// service takes holds nothing back. The rate of batches taken is not what
// the pace is cut to: one at a time, each refused batch's own wait (half a
// second and more) is in it, so it says far less than the service takes.
// It reads no clock: the caller passes the time.
#include <chrono>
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
  double rate_ = 0;               // 0: not pacing
  Clock::duration round_trip_{};  // of the batches taken, smoothed; zero before the first
  Clock::time_point next_start_{};
  Clock::time_point last_cut_{};
  Clock::time_point last_raise_{};
};

}  // namespace lodestow
