#pragma once
// Which data rows the posting pass sends, as the counting pass found them,
// so that the pass that sends them neither looks a key up nor digests a row
// again, and reads no row of a long stretch the log already holds: it goes
// straight to the next row to send, or to the end of the file.
//
// One bit per row, and a place to read on from for every stretch of at least
// rows_worth_a_jump rows that are not sent: a few bytes per thousand rows.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lodestow {

class PendingPlan {
 public:
  // Where reading goes on after row `from` (0: the header), when none of the
  // rows between it and row `to` is sent: `to` is the next row sent (one past
  // the last row for the end of the file), read from offset, on line.
  struct Jump {
    std::size_t from = 0;
    std::size_t to = 0;
    std::uint64_t offset = 0;
    std::uint64_t line = 0;
  };

  // Shorter stretches are read through: a jump drops what the reader holds.
  static constexpr std::size_t rows_worth_a_jump = 1024;

  // Every row of the file is sent (nothing was posted before).
  static PendingPlan every_row();
  // No row of rows yet; the counting pass adds those it finds, in file order.
  explicit PendingPlan(std::size_t rows = 0);

  // Row (from 1) is sent; its record begins at offset, on line.
  void add(std::size_t row, std::uint64_t offset, std::uint64_t line);
  // After the last row: the file's end (the reader's position and line there).
  void finish(std::uint64_t end_offset, std::uint64_t end_line);

  bool is_pending(std::size_t row) const {
    return every_row_ || (row - 1 < rows_ && ((bits_[(row - 1) / 64] >> ((row - 1) % 64)) & 1) != 0);
  }
  // In file order.
  const std::vector<Jump>& jumps() const { return jumps_; }

 private:
  void jump_if_far(std::size_t to, std::uint64_t offset, std::uint64_t line);

  bool every_row_ = false;
  std::size_t rows_ = 0;
  std::vector<std::uint64_t> bits_;
  std::vector<Jump> jumps_;
  std::size_t last_added_ = 0;
};

}  // namespace lodestow
