#pragma once
// How many batches may be in flight and how fast they may start: found from
// the service's round trips with --parallel auto, and cut while the service
// asks for fewer requests (429, 503, or 409 for a key it is still working
// on); when a refused batch may be sent again, and when the run gives up.
// The batch loop tells it every start, every refusal and every batch taken
// and asks it before every start; it reads no clock (the caller passes the
// time), so a test drives it without a network or a real wait.
//
// Finding the number in flight (--parallel auto): it starts at one. A round
// lasts from one decision until half as many requests sent after it as the
// allowance are answered (the other half of the places are still held by
// requests of the round before, refilled as they were answered: waiting for
// a whole allowance of new ones would take two round trips). When it ends,
// its mean round trip is compared with the floor (the shortest mean round
// trip of the last ten seconds, round_trip_floor.h).
// Within half again of the floor the service has nothing queued, and a
// round that used every place grows the allowance: doubled, until the round
// trips first grow or the service first refuses, then by one; at most 64.
// Beyond it, requests queue in the service: the allowance shrinks in the
// ratio of floor to round trip, towards what the service works on at once.
// Once the service has refused, round trips grow the allowance (by one a
// round) only back to what the service took since it last refused, after a
// shrink: the refusals showed where its limit is, and only the slow probe
// below looks beyond it, every 64 batches at first and half as often after
// each probe the service refused (at most every 1024).
//
// Waits: a Retry-After of 1 s or more (at most 60) holds every start, not
// only the batch that got it. Without one, the refused batch alone waits,
// longer each time it is refused: 0.5, 1, 2, 4, 8, 16, 30, 30 ... s, each
// stretched or shortened by up to a quarter at random so that a crowd of
// clients does not come back in step. A Retry-After of 0 is no advice: the
// batch backs off as without one, so that such a service is not asked again
// at once, over and over.
//
// The allowance falls at most once per round trip. The refusals that arrive
// within one refusal's round trip of the first are counted while new starts
// wait, then the allowance falls by their number: by less than half while
// some requests are still being worked on (only part were refused), by half
// when all were; a found allowance falls by their number even when that is
// half or more (it grew by doubling or by one, so the refusals are what went
// beyond the limit). Answers to requests sent before that fall say nothing new.
// Every `parallel` batches taken while every place was in use give one place
// back, up to `parallel`: against a service that takes K at once the
// allowance settles at K or K + 1, and probes for more only now and then,
// since each probe costs a refused batch its wait.
//
// Pacing: a 429 or 503 without Retry-After while only one request may be in
// flight means that fewer in flight cannot help; the starts are then paced,
// cut at each refusal and raised slowly while batches are taken
// (start_pacer.h). While they are paced, the throttle gives no place back:
// a place more would not be used.
//
// Refused is not failed: a refused batch never uses up its retries. The run
// gives up only when the service has taken no batch for give_up_after since
// it first refused; each whole minute of that is told, but for the one at
// which it gives up.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "upload/round_trip_floor.h"
#include "upload/start_pacer.h"

namespace lodestow {

class ThrottlePolicy {
 public:
  using Clock = std::chrono::steady_clock;
  // A factor for one wait, from 0.75 to 1.25.
  using Jitter = std::function<double()>;
  // fixed: up to `parallel` from the start; found: from one up to `parallel`, as the round trips allow.
  enum class Allowance { fixed, found };

  // The most --parallel auto keeps in flight.
  static constexpr std::size_t most_found = 64;

  ThrottlePolicy(std::size_t parallel, std::chrono::seconds give_up_after, Jitter jitter = random_jitter(),
                 Allowance kind = Allowance::fixed);

  std::size_t allowance() const { return allowance_; }
  // No request may start before this time: a Retry-After's hold, or the pace.
  Clock::time_point next_start() const;
  // The Retry-After's hold alone.
  Clock::time_point hold_until() const { return hold_until_; }
  // Batches a second while the starts are paced.
  std::optional<double> pace() const { return pacer_.rate(); }

  // A request starts at now; on_wire counts it among those on the wire.
  void started(Clock::time_point now, std::size_t on_wire);

  // A refusal (HTTP status and Retry-After) of a request sent at sent_at,
  // whose batch was refused earlier_refusals times before. Returns how long
  // that batch waits before it is sent again.
  Clock::duration throttled(long status, std::optional<long> retry_after, int earlier_refusals,
                            Clock::time_point sent_at, Clock::time_point now);

  // A batch the service took at now, sent at sent_at; all_in_use: every
  // place of the allowance was in use when its answer came. Returns the line
  // that announces a larger allowance, if the throttle gave one back.
  std::optional<std::string> taken(Clock::time_point sent_at, Clock::time_point now, bool all_in_use);

  // Makes the decisions that are due at now (on_wire: requests on the wire)
  // and returns the lines that tell them: a smaller allowance, a pace,
  // another minute held back.
  std::vector<std::string> tick(Clock::time_point now, std::size_t on_wire);

  // The service has taken no batch for give_up_after while refusing.
  bool gave_up(Clock::time_point now) const;
  // When tick() or gave_up() next has something to say; none when nothing is pending.
  std::optional<Clock::time_point> next_event() const;

  static Jitter random_jitter();

 private:
  Clock::duration backoff(int earlier_refusals);
  std::optional<std::string> fall(std::size_t on_wire, Clock::time_point now);
  void round_trip(Clock::duration taken_in, Clock::time_point now);
  void new_round(Clock::time_point now);

  const std::size_t parallel_;
  const bool found_;
  const std::chrono::seconds give_up_after_;
  Jitter jitter_;
  std::size_t allowance_;
  std::size_t taken_since_change_ = 0;
  std::size_t probe_every_;  // batches taken with every place in use, for one place more
  bool probed_ = false;      // a place was given back since the last fall
  Clock::time_point hold_until_{};
  Clock::time_point last_fall_{};  // requests sent before it say nothing new
  // The refusals being counted before the allowance falls.
  std::optional<Clock::time_point> decide_at_;
  std::size_t refusals_ = 0;
  Clock::time_point counted_sent_from_{};  // the earliest request among the refusals counted
  Clock::time_point latest_taken_sent_{};  // the latest request among the batches taken
  long refusing_status_ = 0;
  std::optional<long> refusing_wait_;  // the Retry-After that holds every start, if any
  // Since when the service has refused and taken nothing.
  std::optional<Clock::time_point> refusing_since_;
  int minutes_told_ = 0;

  // Finding the allowance from round trips (found_ only).
  bool doubling_ = true;        // until the round trips first grow or the service first refuses
  bool refused_before_ = false;  // the service has refused: round trips grow the allowance only up to settled_
  std::size_t settled_ = 0;       // the allowance the service took since its last refusals
  RoundTripFloor floor_;
  Clock::time_point round_start_{};
  std::size_t round_size_ = 1;
  std::size_t round_answers_ = 0;
  Clock::duration round_total_{};
  bool round_full_ = false;  // every place was in use at a start of the round

  StartPacer pacer_;
  std::vector<std::string> pace_told_;  // lines about the pace, told at the next tick
};

}  // namespace lodestow
