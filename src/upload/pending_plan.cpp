/*
 * Records the rows to send as bits and the long gaps between them as jumps, built by add calls in
 * ascending row order and closed by finish.
 */
#include "upload/pending_plan.h"

namespace lodestow {

PendingPlan PendingPlan::every_row() {
  PendingPlan plan;
  plan.every_row_ = true;
  return plan;
}

PendingPlan::PendingPlan(std::size_t rows) : rows_(rows), bits_((rows + 63) / 64, 0) {}

void PendingPlan::add(std::size_t row, std::uint64_t offset, std::uint64_t line) {
  if (every_row_ || row == 0 || row > rows_) return;
  bits_[(row - 1) / 64] |= std::uint64_t{1} << ((row - 1) % 64);
  // The gap is measured from the previous row added, so last_added_ may move only afterwards.
  jump_if_far(row, offset, line);
  last_added_ = row;
}

void PendingPlan::finish(std::uint64_t end_offset, std::uint64_t end_line) {
  if (every_row_) return;
  jump_if_far(rows_ + 1, end_offset, end_line);
}

void PendingPlan::jump_if_far(std::size_t to, std::uint64_t offset, std::uint64_t line) {
  // With nothing added yet, row 1025 leaves 1024 rows between and gets a jump; row 1024 leaves
  // 1023 and does not.
  if (to - last_added_ - 1 >= rows_worth_a_jump) jumps_.push_back({last_added_, to, offset, line});
}

}  // namespace lodestow
