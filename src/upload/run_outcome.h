#pragma once
// The numbers of one run, for the summary a script reads (--json). The
// phases fill them in as they go, so a run that ends early still says how
// far it got: validation sets rows_checked, the posting phase the rest after
// every batch the service took.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "csv/validation.h"

namespace lodestow {

// The batch whose upload failed, as the failure line and the summary name it.
struct FailedBatch {
  std::size_t batch = 0;      // numbered from 1 among this run's batches
  std::size_t first_row = 0;  // data-row numbers in the file, as validation
  std::size_t last_row = 0;   // messages count them
  std::optional<long> http_status;  // absent when no answer arrived
};

struct RunOutcome {
  std::size_t rows_checked = 0;
  std::size_t rows_skipped = 0;  // already in the progress log, unchanged
  std::size_t rows_changed = 0;  // in the progress log, but changed since; sent again
  std::size_t rows_uploaded = 0;
  std::int64_t codes_affected = 0;
  std::size_t batches_posted = 0;
  // Batches the service answered from its store: it had applied them before.
  std::size_t batches_repeated = 0;
  // Requests started to the upload endpoint: every batch, half, retry and
  // repeat, whether or not an answer came.
  std::size_t requests = 0;
  // Requests sent again after a failure (502, 504, no connection), and
  // answers of a service that asked for fewer requests: what --quiet holds
  // back from the console.
  std::size_t retries = 0;
  std::size_t throttled = 0;
  std::optional<std::string> progress_log;  // its path, once the run uses one
  bool declined = false;                    // the operator chose not to proceed
  std::optional<FailedBatch> failed_batch;
  // With --keep-going: the rows the service refused, and where they are listed.
  std::size_t rows_refused = 0;
  std::optional<std::string> rejects_file;
  CheckTally check;  // how far the check of the file got
};

// The service client's failure line with the batch named:
// "Upload failed: HTTP 400: ..." becomes
// "Upload failed for batch 7 (rows 6001-7000): HTTP 400: ...".
std::string name_failed_batch(std::string_view service_message, const FailedBatch& batch);

}  // namespace lodestow
