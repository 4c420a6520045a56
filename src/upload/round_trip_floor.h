#pragma once
// The shortest round trip of the last ten seconds: the time a request takes
// when the service has nothing queued before it. Round trips are given as
// the mean of a whole round (every request sent in it), so that one lucky
// answer does not set the floor. Ten seconds, so that a service that has
// become slower for good is learned again, and a floor from a moment of
// queueing does not last. It reads no clock: the caller passes the time.
#include <chrono>
#include <deque>
#include <utility>

namespace lodestow {

class RoundTripFloor {
 public:
  using Clock = std::chrono::steady_clock;

  // Adds the mean round trip of a round that ended at now; returns the floor, this round among them.
  Clock::duration add(Clock::duration round_trip, Clock::time_point now);

 private:
  // Rounds that may still be the floor: their round trips rise from front to back.
  std::deque<std::pair<Clock::time_point, Clock::duration>> candidates_;
};

}  // namespace lodestow
