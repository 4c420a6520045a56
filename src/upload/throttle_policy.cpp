#include "upload/throttle_policy.h"

#include <fmt/core.h>

#include <algorithm>

namespace lodestow {

ThrottlePolicy::ThrottlePolicy(std::size_t parallel)
    : parallel_(std::max<std::size_t>(1, parallel)), allowance_(parallel_) {}

std::optional<std::string> ThrottlePolicy::throttled(long status, Clock::time_point sent_at, Clock::time_point due,
                                                     long wait_seconds, Clock::time_point now) {
  hold_until_ = std::max(hold_until_, due);
  if (last_decrease_ && sent_at < *last_decrease_) return std::nullopt;
  last_decrease_ = now;
  taken_since_change_ = 0;
  const std::size_t fewer = std::max<std::size_t>(1, allowance_ / 2);
  if (fewer == allowance_) return std::nullopt;
  allowance_ = fewer;
  return fmt::format("The service asks for fewer requests (HTTP {}): now up to {} batches in flight, "
                     "new ones wait {} s.",
                     status, allowance_, wait_seconds);
}

std::optional<std::string> ThrottlePolicy::taken() {
  if (allowance_ == parallel_ || ++taken_since_change_ < parallel_) return std::nullopt;
  taken_since_change_ = 0;
  ++allowance_;
  return fmt::format("Now up to {} batches in flight.", allowance_);
}

}  // namespace lodestow
