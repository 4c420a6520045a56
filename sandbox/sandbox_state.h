#pragma once

#include <mutex>

#include "fault_plan.h"
#include "in_flight_gauge.h"
#include "sandbox_options.h"
#include "upload_ledger.h"

namespace sandbox {

// Everything the handlers share. httplib serves each connection on a pool
// thread, so the batch count, the idempotency memory and the fault counters
// are only touched under `lock`.
struct SandboxState {
    explicit SandboxState(const SandboxOptions& opts)
        : options(opts),
          ledger(RecordFile(opts.record_path)),
          faults(opts.faults),
          in_flight(opts.max_in_flight) {}

    const SandboxOptions& options;
    std::mutex lock;
    UploadLedger ledger;
    FaultPlan faults;
    InFlightGauge in_flight;  // has its own lock
};

}  // namespace sandbox
