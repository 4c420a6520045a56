#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace sandbox {

// A token bucket of `rate` uploads per second, holding at most one second's
// worth (at least one token), as a service's rate limiter does. Safe to use
// from every worker thread. A rate of 0 lets everything through.
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit RateLimiter(double rate);

    // Takes a token; when none is left, the whole seconds until one will be
    // there (at least 1), for the Retry-After header.
    std::optional<long> take(Clock::time_point now = Clock::now());

private:
    const double rate_;
    const double capacity_;
    std::mutex lock_;
    double tokens_;
    Clock::time_point last_{};
    bool started_ = false;
};

}  // namespace sandbox
