#include "upload/pending_rows.h"

#include <optional>

#include "base/interrupt.h"
#include "base/run_exit.h"
#include "csv/file_identity.h"
#include "csv/key_value.h"
#include "upload/row_digest.h"

namespace lodestow {
namespace {

// Nothing posted before: every row is to post, so nothing needs reading now.
bool nothing_posted(const PostingRun& run) { return run.posted_keys.empty(); }

}  // namespace

PendingRows::PendingRows(const PostingRun& run, OnInterrupt on_interrupt)
    : run_(run),
      key_column_(*run.header.column_of(run.key)),
      extended_(is_extended_id(run.key)),
      abort_on_interrupt_(on_interrupt == OnInterrupt::abort) {
  run_.reader.rewind();
  if (run_.reader.next(fields_) != ReadStatus::record) csv_file_changed();  // the header
  header_ = {run_.reader.record_offset(), run_.reader.record_bytes()};
}

PendingRows::PendingRows(const PostingRun& run, const PendingPlan& plan) : PendingRows(run) { plan_ = &plan; }

bool PendingRows::next() {
  if (put_back_) {
    put_back_ = false;
    return true;
  }
  for (;;) {
    if (abort_on_interrupt_ && interrupt_requested()) throw RunExit(exit_status::interrupted, "Aborted.");
    if (plan_ != nullptr) jump_over_posted_rows();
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
    digest_.reset();
    if (plan_ != nullptr ? plan_->is_pending(rows_read_) : is_pending()) return true;
  }
}

// Whether the current row is to be sent: its key is not in the log, or its
// row changed since it was posted.
bool PendingRows::is_pending() {
  const PostedKeys::Entry* posted = run_.posted_keys.find(key_value_);
  if (posted == nullptr) return true;
  if (posted->digest != 0 && posted->digest != digest()) {
    ++changed_;
    return true;
  }
  return false;
}

// Past the last row sent before a long stretch of rows the log holds, reading
// goes on at the next row to send (or at the end of the file). The rows
// skipped were read by the counting pass, which found the file unchanged.
void PendingRows::jump_over_posted_rows() {
  const auto& jumps = plan_->jumps();
  if (next_jump_ == jumps.size() || rows_read_ < jumps[next_jump_].from) return;
  const PendingPlan::Jump& jump = jumps[next_jump_++];
  if (rows_read_ + 1 >= jump.to) return;
  run_.reader.start_at(jump.offset, jump.line);
  rows_read_ = jump.to - 1;
}

std::uint64_t PendingRows::digest() {
  if (!digest_) digest_ = row_digest(run_.header, fields_, key_column_, key_value_);
  return *digest_;
}

PendingCount count_pending_rows(const PostingRun& run) {
  if (nothing_posted(run)) {
    if (interrupt_requested()) throw RunExit(exit_status::interrupted, "Aborted.");
    const std::size_t rows = run.checked_rows;
    return {rows, (rows + run.chunk_size - 1) / run.chunk_size, 0, PendingPlan::every_row()};
  }
  PendingRows rows(run, PendingRows::OnInterrupt::abort);
  PendingCount count{0, 0, 0, PendingPlan(run.checked_rows)};
  std::optional<std::size_t> last_block;
  while (rows.next()) {
    ++count.rows;
    if (rows.block() != last_block) ++count.batches;
    last_block = rows.block();
    count.plan.add(rows.row_number(), rows.record().offset, rows.line());
  }
  count.plan.finish(run.reader.position(), run.reader.next_line());
  count.changed = rows.changed();
  if (!rows.batches_are_blocks()) count.batches = (count.rows + run.chunk_size - 1) / run.chunk_size;
  return count;
}

}  // namespace lodestow
