#pragma once

#include <cstdint>
#include <mutex>

namespace sandbox {

// Counts the uploads being handled at once, keeps the highest count seen,
// and refuses an upload beyond the limit (0: no limit). Safe to use from
// every worker thread; the count is held under its own small lock so that
// it never waits behind the ledger.
class InFlightGauge {
public:
    explicit InFlightGauge(int limit) : limit_(limit) {}

    // Holds one place for an upload while it is handled; empty when refused.
    class Place {
    public:
        Place() = default;
        explicit Place(InFlightGauge* gauge) : gauge_(gauge) {}
        Place(Place&& other) noexcept : gauge_(other.gauge_) { other.gauge_ = nullptr; }
        Place& operator=(Place&&) = delete;
        ~Place() {
            if (gauge_ != nullptr) gauge_->leave();
        }
        explicit operator bool() const { return gauge_ != nullptr; }

    private:
        InFlightGauge* gauge_ = nullptr;
    };

    Place enter();
    std::uint64_t peak() const;

private:
    void leave();

    const int limit_;
    mutable std::mutex lock_;
    int current_ = 0;
    std::uint64_t peak_ = 0;
};

}  // namespace sandbox
