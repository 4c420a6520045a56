/*
 * Refills on demand: each take adds the tokens earned since the last one, then spends one or
 * reports the wait.
 */
#include "rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace sandbox {

RateLimiter::RateLimiter(double rate)
    : rate_(rate), capacity_(std::max(1.0, rate)), tokens_(capacity_) {}

std::optional<long> RateLimiter::take(Clock::time_point now) {
    if (rate_ <= 0) return std::nullopt;
    std::lock_guard guard(lock_);
    // The first call has no earlier time to measure from; the bucket starts full.
    if (started_) {
        const double elapsed = std::chrono::duration<double>(now - last_).count();
        tokens_ = std::min(capacity_, tokens_ + elapsed * rate_);
    }
    started_ = true;
    last_ = now;
    if (tokens_ >= 1.0) {
        tokens_ -= 1.0;
        return std::nullopt;
    }
    // At rate 0.5 with 0.2 tokens left, 0.8 / 0.5 = 1.6 rounds up to 2 seconds.
    return std::max(1L, static_cast<long>(std::ceil((1.0 - tokens_) / rate_)));
}

}  // namespace sandbox
