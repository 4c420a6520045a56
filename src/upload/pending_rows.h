#pragma once
// Walks the data rows that are not yet in the progress log, in file order,
// and those in it whose row changed since it was posted (its digest is not
// the one recorded; a key without one counts as unchanged).
//
// Batches hold chunk_size pending rows each. With --keep-going they are
// blocks of the file instead: batch k holds the rows among data rows
// k * chunk_size + 1 to (k + 1) * chunk_size that the log lacks. A fresh run
// sends the same full batches either way, but only blocks let a resumed
// run form every batch again from the same rows whatever parts of other
// batches the log holds (the halves of a batch the service refused, never
// the rows it refused): a batch, or a half of one, that was in flight when a
// run was killed comes back as the same request with the same key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "csv/rejects_file.h"
#include "csv/row.h"
#include "upload/pending_plan.h"
#include "upload/posting.h"

namespace lodestow {

class PendingRows {
 public:
  enum class OnInterrupt { carry_on, abort };

  // Starts at the header, which it reads. Without a plan every row is
  // pending (the counting pass decides for itself, through next_row()).
  explicit PendingRows(const PostingRun& run, OnInterrupt on_interrupt = OnInterrupt::carry_on);
  // The same, but the rows sent are those of plan (the counting pass's),
  // which must outlive this.
  PendingRows(const PostingRun& run, const PendingPlan& plan);

  // Moves to the next pending row; false at the end of the file.
  bool next();
  // Moves to the next data row, pending or not; false at the end of the
  // file.
  bool next_row();
  // The next call of next() stays on the current row.
  void put_back() { put_back_ = true; }

  const Fields& fields() const { return fields_; }
  std::string_view key_value() const { return key_value_; }
  std::size_t key_column() const { return key_column_; }
  // The current row's number among the data rows, as validation counts them.
  std::size_t row_number() const { return rows_read_; }
  // The block of the file the current row belongs to, from 0.
  std::size_t block() const { return (rows_read_ - 1) / run_.chunk_size; }
  // Whether batches are blocks of the file (--keep-going).
  bool batches_are_blocks() const { return run_.keep_going != nullptr; }
  std::uint64_t line() const { return run_.reader.line(); }
  RecordSpan record() const { return {run_.reader.record_offset(), run_.reader.record_bytes()}; }

  RecordSpan header() const { return header_; }
  bool has_byte_order_mark() const { return run_.reader.has_byte_order_mark(); }

 private:
  void jump_over_posted_rows();

  const PostingRun& run_;
  const PendingPlan* plan_ = nullptr;
  std::size_t next_jump_ = 0;  // the plan's first jump not yet passed
  std::size_t key_column_;
  bool extended_;
  Fields fields_;
  std::string_view key_value_;
  bool abort_on_interrupt_;
  bool put_back_ = false;
  std::size_t rows_read_ = 0;
  RecordSpan header_;
};

struct PendingCount {
  std::size_t rows = 0;
  std::size_t batches = 0;
  std::size_t changed = 0;  // of the rows, those in the log whose row changed
  PendingPlan plan;         // which rows they are
};

// The pass that counts the rows still to post and the batches they make. It
// can take seconds over a large file, all of it rows already posted on a
// resumed run: Ctrl-C ends it at once. When nothing was posted before, every
// checked row is to post and the file is not read.
PendingCount count_pending_rows(const PostingRun& run);

}  // namespace lodestow
