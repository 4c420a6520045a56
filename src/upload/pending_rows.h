#pragma once
// Walks the data rows that are not yet in the progress log, in file order,
// and those in it whose row changed since it was posted (its digest is not
// the one recorded; a key without one counts as unchanged).
// The rows were checked before login; a file that no longer reads the same
// was changed underneath the run, and nothing more may be sent. The pass
// that only counts them can take seconds over a large file, all of it rows
// already posted on a resumed run: Ctrl-C ends it at once.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "csv/row.h"
#include "upload/posting.h"

namespace lodestow {

class PendingRows {
 public:
  enum class OnInterrupt { carry_on, abort };

  explicit PendingRows(const PostingRun& run, OnInterrupt on_interrupt = OnInterrupt::carry_on);

  // Moves to the next pending row; false at the end of the file.
  bool next();

  const Fields& fields() const { return fields_; }
  std::string_view key_value() const { return key_value_; }
  std::size_t key_column() const { return key_column_; }
  // The current row's number among the data rows, as validation counts them.
  std::size_t row_number() const { return rows_read_; }
  // The current row's digest as it is sent.
  std::uint64_t digest();
  // The rows met so far that are in the log but changed.
  std::size_t changed() const { return changed_; }

 private:
  const PostingRun& run_;
  std::size_t key_column_;
  bool extended_;
  Fields fields_;
  std::string_view key_value_;
  std::optional<std::uint64_t> digest_;
  bool abort_on_interrupt_;
  std::size_t rows_read_ = 0;
  std::size_t changed_ = 0;
};

struct PendingCount {
  std::size_t rows = 0;
  std::size_t changed = 0;  // of them, rows in the log whose row changed
};

PendingCount count_pending_rows(const PostingRun& run);

}  // namespace lodestow
