#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace sandbox {

// A service with a fixed number of workers: each upload waits for a free
// one, holds it for the work time, and lets it go. Uploads beyond the
// workers queue instead of being refused, so latency grows with the load.
// They are served in arrival order: each takes a ticket, and only the
// oldest ticket may take a free worker, so no upload is overtaken (a bare
// condition variable would wake whichever waiter the scheduler picks).
// Safe to use from every server thread; 0 workers: nothing waits.
class WorkerPool {
public:
    WorkerPool(int workers, std::chrono::milliseconds work);

    // Blocks until this upload's turn and a free worker, then for the work time.
    void work();

    // Uploads waiting for a worker or holding one, now.
    std::uint64_t occupancy() const;

private:
    const int workers_;
    const std::chrono::milliseconds work_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;  // the oldest ticket not yet given a worker
    int busy_ = 0;
};

}  // namespace sandbox
