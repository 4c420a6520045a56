#pragma once
// How many batches may be in flight while the service asks for fewer
// requests, and when new ones may start. The batch loop asks it before every
// start and tells it every throttled answer and every batch taken; it holds
// no clock of its own (the caller passes the time), so it can be driven by a
// test without a network or a real wait.
//
// A throttled answer halves the allowance (not below 1) and holds every
// start until the batch's wait has passed; every `parallel` batches taken
// give one place back, up to `parallel`. An answer to a request sent before
// the allowance last fell says nothing new and does not halve it again.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace lodestow {

class ThrottlePolicy {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ThrottlePolicy(std::size_t parallel);

  std::size_t allowance() const { return allowance_; }
  // No request may start before this time.
  Clock::time_point hold_until() const { return hold_until_; }

  // A throttled answer (HTTP status) to a request sent at sent_at, whose
  // batch may be sent again at due. Returns the line that announces a
  // smaller allowance, if it fell.
  std::optional<std::string> throttled(long status, Clock::time_point sent_at, Clock::time_point due,
                                       long wait_seconds, Clock::time_point now);

  // A batch the service took. Returns the line that announces a larger
  // allowance, if it grew.
  std::optional<std::string> taken();

 private:
  const std::size_t parallel_;
  std::size_t allowance_;
  std::size_t taken_since_change_ = 0;
  Clock::time_point hold_until_{};
  std::optional<Clock::time_point> last_decrease_;
};

}  // namespace lodestow
