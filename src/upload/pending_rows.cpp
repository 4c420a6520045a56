#include "upload/pending_rows.h"

#include <array>
#include <optional>
#include <vector>

#include "base/interrupt.h"
#include "base/run_exit.h"
#include "csv/file_identity.h"
#include "csv/key_value.h"
#include "upload/row_digest.h"

namespace lodestow {
namespace {

// Nothing posted before: every row is to post, so nothing needs reading now.
bool nothing_posted(const PostingRun& run) { return run.posted_keys.empty(); }

// Whether a row the log holds is sent again only when its digest differs:
// a key logged without one counts as unchanged.
bool needs_digest(const PostedKeys::Entry& posted) { return posted.digest != 0; }

struct LookedUpRow {
  std::size_t number;  // among the data rows
  std::uint64_t offset;
  std::uint64_t line;
  KeyFingerprint key;
};

// The counting pass looks rows up in the log a few at a time. As each row
// is read, its fingerprint is taken and the words of its digest are put
// aside; once the group is full, the memory of all its lookups is asked
// for at once, and then the lookups are made and the digests taken side by
// side. Looked up one by one, each row would wait on its own cache miss
// (and walk of the page tables: the entries of a large log span hundreds of
// megabytes) and then on its own chain of multiplications.
class RowsLookedUpTogether {
 public:
  RowsLookedUpTogether(const PostingRun& run, std::size_t key_column)
      : posted_(run.posted_keys), digests_(run.header, key_column, group_size) {}

  void add(const PendingRows& rows) {
    LookedUpRow& row = rows_[count_++];
    row = {rows.row_number(), rows.record().offset, rows.line(), fingerprint_of(rows.key_value())};
    digests_.add(rows.fields(), rows.key_value());
  }
  bool full() const { return count_ == rows_.size(); }

  // Calls on_pending with each row of the group to send, in file order,
  // and starts an empty group.
  template <typename OnPending>
  void settle(OnPending on_pending) {
    std::array<const PostedKeys::Entry*, group_size> posted{};
    bool any_digest_needed = false;
    for (std::size_t i = 0; i < count_; ++i) posted_.prefetch(rows_[i].key);
    for (std::size_t i = 0; i < count_; ++i) {
      posted[i] = posted_.find(rows_[i].key);
      any_digest_needed |= posted[i] != nullptr && needs_digest(*posted[i]);
    }
    const std::vector<std::uint64_t>* digests = any_digest_needed ? &digests_.digests() : nullptr;
    for (std::size_t i = 0; i < count_; ++i) {
      bool pending = posted[i] == nullptr;
      if (!pending && needs_digest(*posted[i]) && posted[i]->digest != (*digests)[i]) {
        pending = true;
        ++changed_;
      }
      if (pending) on_pending(rows_[i]);
    }
    count_ = 0;
    digests_.clear();
  }

  // The rows met so far that are in the log but changed.
  std::size_t changed() const { return changed_; }

 private:
  // Rows enough that many lookups wait on memory at once; a whole number
  // of the rows digested side by side.
  static constexpr std::size_t group_size = 4 * RowDigestBatch::rows_side_by_side;

  const PostedKeys& posted_;
  RowDigestBatch digests_;
  std::array<LookedUpRow, group_size> rows_;
  std::size_t count_ = 0;
  std::size_t changed_ = 0;
};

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
    if (plan_ != nullptr) jump_over_posted_rows();
    if (!next_row()) return false;
    if (plan_ == nullptr || plan_->is_pending(rows_read_)) return true;
  }
}

bool PendingRows::next_row() {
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
  return true;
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

PendingCount count_pending_rows(const PostingRun& run) {
  if (nothing_posted(run)) {
    if (interrupt_requested()) throw RunExit(exit_status::interrupted, "Aborted.");
    const std::size_t rows = run.checked_rows;
    return {rows, (rows + run.chunk_size - 1) / run.chunk_size, 0, PendingPlan::every_row()};
  }
  PendingRows rows(run, PendingRows::OnInterrupt::abort);
  PendingCount count{0, 0, 0, PendingPlan(run.checked_rows)};
  std::optional<std::size_t> last_block;
  const auto count_pending = [&](const LookedUpRow& row) {
    ++count.rows;
    const std::size_t block = (row.number - 1) / run.chunk_size;
    if (block != last_block) ++count.batches;
    last_block = block;
    count.plan.add(row.number, row.offset, row.line);
  };
  RowsLookedUpTogether group(run, rows.key_column());
  while (rows.next_row()) {
    group.add(rows);
    if (group.full()) group.settle(count_pending);
  }
  group.settle(count_pending);
  count.plan.finish(run.reader.position(), run.reader.next_line());
  count.changed = group.changed();
  if (!rows.batches_are_blocks()) count.batches = (count.rows + run.chunk_size - 1) / run.chunk_size;
  return count;
}

}  // namespace lodestow
