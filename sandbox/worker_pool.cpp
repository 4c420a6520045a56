/*
 * Callers wait for their ticket under the lock but sleep through the work time without it, so up
 * to workers_ of them overlap.
 */
#include "worker_pool.h"

#include <thread>

namespace sandbox {

WorkerPool::WorkerPool(int workers, std::chrono::milliseconds work) : workers_(workers), work_(work) {}

void WorkerPool::work() {
    if (workers_ <= 0) return;
    {
        std::unique_lock guard(lock_);
        const std::uint64_t ticket = next_ticket_++;
        changed_.wait(guard, [&] { return serving_ == ticket && busy_ < workers_; });
        ++serving_;
        ++busy_;
    }
    // The next ticket may find a worker free as well.
    changed_.notify_all();
    std::this_thread::sleep_for(work_);
    {
        std::lock_guard guard(lock_);
        --busy_;
    }
    // Waking just one could pick a ticket whose turn has not come.
    changed_.notify_all();
}

std::uint64_t WorkerPool::occupancy() const {
    std::lock_guard guard(lock_);
    // With 5 tickets issued, serving_ at 3 and 2 busy: 2 waiting plus 2 working makes 4.
    return next_ticket_ - serving_ + static_cast<std::uint64_t>(busy_);
}

}  // namespace sandbox
