#include "upload/posting.h"

#include <fmt/core.h>

#include <string_view>
#include <vector>

#include "service/console_messages.h"
#include "service/interrupt.h"
#include "service/run_exit.h"
#include "service/upload_answer.h"
#include "upload/idempotency_key.h"
#include "upload/key_value.h"
#include "upload/progress_bar.h"
#include "upload/request_body.h"

namespace lodestow {
namespace {

constexpr std::string_view upload_path = "/api/v2/scm/upload/";
const std::string summary_rule(71, '~');

// Walks the data rows that are not yet in the progress log, in file order.
// The pass that only counts them can take seconds over a large file, all of
// it rows already posted on a resumed run: Ctrl-C ends it at once.
class PendingRows {
 public:
  enum class OnInterrupt { carry_on, abort };

  explicit PendingRows(const PostingRun& run, OnInterrupt on_interrupt = OnInterrupt::carry_on)
      : run_(run),
        key_column_(*run.header.column_of(run.key)),
        extended_(is_extended_id(run.key)),
        abort_on_interrupt_(on_interrupt == OnInterrupt::abort) {
    run_.reader.rewind();
    if (run_.reader.next(fields_) != ReadStatus::record) csv_file_changed();  // the header
  }

  // Moves to the next pending row; false at the end of the file.
  bool next() {
    for (;;) {
      if (abort_on_interrupt_ && interrupt_requested()) throw RunExit(exit_status::interrupted, "Aborted.");
      ReadStatus status = run_.reader.next(fields_);
      if (status == ReadStatus::end) {
        if (rows_read_ != run_.checked_rows) csv_file_changed();
        return false;
      }
      // The rows were checked before login; a file that no longer reads the
      // same was changed underneath the run, and nothing more may be sent.
      if (status != ReadStatus::record || ++rows_read_ > run_.checked_rows) csv_file_changed();
      auto raw = value_at(fields_, key_column_);
      auto normalized = raw ? normalize_key_value(extended_, *raw) : std::nullopt;
      if (!normalized || normalized->empty()) csv_file_changed();
      key_value_ = *normalized;
      if (!run_.posted_keys.contains(key_value_)) return true;
    }
  }

  const Fields& fields() const { return fields_; }
  std::string_view key_value() const { return key_value_; }
  std::size_t key_column() const { return key_column_; }
  // The current row's number among the data rows, as validation counts them.
  std::size_t row_number() const { return rows_read_; }

 private:
  const PostingRun& run_;
  std::size_t key_column_;
  bool extended_;
  Fields fields_;
  std::string_view key_value_;
  bool abort_on_interrupt_;
  std::size_t rows_read_ = 0;
};

std::size_t count_pending_rows(const PostingRun& run) {
  PendingRows rows(run, PendingRows::OnInterrupt::abort);
  std::size_t count = 0;
  while (rows.next()) ++count;
  return count;
}

}  // namespace

void post_batches(const PostingRun& run) {
  run.checked_file.confirm_unchanged();
  const std::size_t item_total = count_pending_rows(run);
  const std::size_t batch_total = (item_total + run.chunk_size - 1) / run.chunk_size;
  const std::string counted = is_extended_id(run.key) ? "codes_affected" : "total_updates";
  std::int64_t item_count = 0;
  std::size_t row_count = 0;

  print_success(fmt::format("Posting batches of {0} items. Add {0} line numbers for line number errors per batch.",
                            run.chunk_size));
  print_line(fmt::format("Total items: {}, Total batches: {}", item_total, batch_total));

  run.outcome.rows_skipped = run.outcome.rows_checked > item_total ? run.outcome.rows_checked - item_total : 0;

  ProgressBar progress(fmt::format("Posting {} batches", batch_total), batch_total, item_total);
  PendingRows rows(run);
  RequestBody body;
  std::vector<std::string> batch_keys;
  batch_keys.reserve(run.chunk_size);
  for (std::size_t batch = 0; batch < batch_total; ++batch) {
    body.start(run.key);
    batch_keys.clear();
    FailedBatch span{batch + 1, 0, 0, std::nullopt};
    while (batch_keys.size() < run.chunk_size && rows.next()) {
      body.add_item(run.header, rows.fields(), rows.key_column(), rows.key_value());
      batch_keys.emplace_back(rows.key_value());
      if (span.first_row == 0) span.first_row = rows.row_number();
      span.last_row = rows.row_number();
    }
    std::string_view request = body.finish();
    // Rows were read for this batch: they must be rows of the checked file.
    if (batch_keys.empty()) csv_file_changed();
    run.checked_file.confirm_unchanged();

    run.vlog(fmt::format("posting batch {}", batch));
    nlohmann::json answer;
    try {
      if (interrupt_requested()) throw RunExit(exit_status::interrupted, "Aborted.");
      answer = run.server.post(upload_path, request, idempotency_key(request));
    } catch (const RunExit& exit) {
      if (exit.status() == exit_status::service) {
        span.http_status = run.server.last_http_status();
        run.outcome.failed_batch = span;
        throw RunExit(exit.status(), name_failed_batch(exit.what(), span));
      }
      if (exit.status() != exit_status::interrupted) throw;
      progress.close();
      throw RunExit(exit_status::interrupted,
                    fmt::format("Interrupted: {} batch(es) of this run are recorded in the progress log {}. "
                                "Answer \"r\" on the next run to resume.",
                                batch, run.log.path()));
    }
    row_count += batch_keys.size();
    run.vlog(fmt::format("batch {} posted", batch));
    // The service's numbers are outside input: a sum that would overflow stays at the maximum.
    if (__builtin_add_overflow(item_count, counted_member(answer, counted), &item_count)) item_count = INT64_MAX;
    run.vlog(fmt::format("items updated {}", item_count));
    run.outcome.rows_uploaded = row_count;
    run.outcome.codes_affected = item_count;
    run.outcome.batches_posted = batch + 1;
    run.log.record_batch(batch_keys, run.vlog);
    progress.step(batch_keys.size());
  }
  progress.close();

  print_line(summary_rule);
  print_success(fmt::format("{} Items uploaded for processing.", row_count));
  print_success(fmt::format("{} Codes affected by this upload.", item_count));
  print_line(summary_rule);
}

}  // namespace lodestow
