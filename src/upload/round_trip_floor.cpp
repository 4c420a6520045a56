#include "upload/round_trip_floor.h"

namespace lodestow {
namespace {

constexpr std::chrono::seconds window{10};

}  // namespace

RoundTripFloor::Clock::duration RoundTripFloor::add(Clock::duration round_trip, Clock::time_point now) {
  // A round that is no shorter than this one, and older, can never be the floor again.
  while (!candidates_.empty() && candidates_.back().second >= round_trip) candidates_.pop_back();
  candidates_.emplace_back(now, round_trip);
  while (now - candidates_.front().first > window) candidates_.pop_front();
  return candidates_.front().second;
}

}  // namespace lodestow
