/*
 * Hands out places under one lock, testing the limit and counting in the same step; a Place that
 * was granted gives its count back through leave.
 */
#include "in_flight_gauge.h"

#include <algorithm>

namespace sandbox {

InFlightGauge::Place InFlightGauge::enter() {
    std::lock_guard guard(lock_);
    if (limit_ > 0 && current_ >= limit_) return Place();
    ++current_;
    peak_ = std::max<std::uint64_t>(peak_, static_cast<std::uint64_t>(current_));
    return Place(this);
}

std::uint64_t InFlightGauge::peak() const {
    std::lock_guard guard(lock_);
    return peak_;
}

void InFlightGauge::leave() {
    std::lock_guard guard(lock_);
    --current_;
}

}  // namespace sandbox
