#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "fault_plan.h"
#include "in_flight_gauge.h"
#include "keys_in_progress.h"
#include "rate_limiter.h"
#include "sandbox_options.h"
#include "upload_ledger.h"
#include "worker_pool.h"

namespace sandbox {

// Everything the handlers share. httplib serves each connection on a pool
// thread, so the batch count, the idempotency memory and the fault counters
// are only touched under `lock`.
struct SandboxState {
    explicit SandboxState(const SandboxOptions& opts)
        : options(opts),
          ledger(RecordFile(opts.record_path), MemoryFile(opts.memory_path)),
          faults(opts.faults),
          in_flight(opts.max_in_flight),
          rate(opts.max_rate),
          workers(opts.workers, opts.work_time) {}

    const SandboxOptions& options;
    std::mutex lock;
    UploadLedger ledger;
    FaultPlan faults;
    InFlightGauge in_flight;  // has its own lock
    RateLimiter rate;         // has its own lock
    KeysInProgress keys_in_progress;  // has its own lock
    WorkerPool workers;               // has its own lock
    // Every upload that reached the handler, refused or not.
    std::atomic<std::uint64_t> uploads_received{0};
    // Uploads refused with 429 by --max-in-flight and by --max-rate, and
    // with 409 because the same key was still being handled.
    std::atomic<std::uint64_t> refused_in_flight{0};
    std::atomic<std::uint64_t> refused_rate{0};
    std::atomic<std::uint64_t> refused_in_progress{0};
};

}  // namespace sandbox
