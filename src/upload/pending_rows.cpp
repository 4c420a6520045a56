#include "upload/pending_rows.h"

#include <optional>

#include "base/interrupt.h"
#include "base/run_exit.h"
#include "csv/file_identity.h"
#include "csv/key_value.h"
#include "upload/row_digest.h"

namespace lodestow {

PendingRows::PendingRows(const PostingRun& run, OnInterrupt on_interrupt)
    : run_(run),
      key_column_(*run.header.column_of(run.key)),
      extended_(is_extended_id(run.key)),
      abort_on_interrupt_(on_interrupt == OnInterrupt::abort) {
  run_.reader.rewind();
  if (run_.reader.next(fields_) != ReadStatus::record) csv_file_changed();  // the header
  header_ = {run_.reader.record_offset(), run_.reader.record_bytes()};
}

bool PendingRows::next() {
  if (put_back_) {
    put_back_ = false;
    return true;
  }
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
    digest_.reset();
    const PostedKeys::Entry* posted = run_.posted_keys.find(key_value_);
    if (posted == nullptr) return true;
    if (posted->digest != 0 && posted->digest != digest()) {
      ++changed_;
      return true;
    }
  }
}

std::uint64_t PendingRows::digest() {
  if (!digest_) digest_ = row_digest(run_.header, fields_, key_column_, key_value_);
  return *digest_;
}

PendingCount count_pending_rows(const PostingRun& run) {
  PendingRows rows(run, PendingRows::OnInterrupt::abort);
  PendingCount count;
  std::optional<std::size_t> last_block;
  while (rows.next()) {
    ++count.rows;
    if (rows.block() != last_block) ++count.batches;
    last_block = rows.block();
  }
  count.changed = rows.changed();
  if (!rows.batches_are_blocks()) count.batches = (count.rows + run.chunk_size - 1) / run.chunk_size;
  return count;
}

}  // namespace lodestow
