#pragma once
// The digest of a row as it is sent: each field's name and value in the
// header's order, the key as normalized. Values are those the CSV reader
// gives, so quoting, line ends and a byte-order mark leave it alone, while
// any change to a name or a value (an empty value and a missing one are
// not the same) changes it. Never 0, which the digest file keeps for "none".
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "csv/row.h"

namespace lodestow {

std::uint64_t row_digest(const Header& header, const Fields& fields, std::size_t key_column,
                         std::string_view key_value);

// The same digests for rows read one after another, as a batch is formed.
// A row's digest is one chain of multiplications, each waiting for the one
// before: the chains of eight rows run side by side, and the processor
// works on them all in the time it would wait on one. The words of the
// field names, the same in every row, are taken apart once.
class RowDigestBatch {
 public:
  // How many rows are digested side by side.
  static constexpr std::size_t rows_side_by_side = 8;

  // Rows added wait, up to rows_held of them, until one more comes or
  // their digests are asked for: a caller that clears the batch before
  // that has paid for none of their digests.
  RowDigestBatch(const Header& header, std::size_t key_column, std::size_t rows_held = rows_side_by_side);

  // Starts a batch with no rows.
  void clear();
  void add(const Fields& fields, std::string_view key_value);
  // The digests of the rows added since clear(), in order.
  const std::vector<std::uint64_t>& digests();

 private:
  void digest_waiting_rows();
  void digest_side_by_side(std::size_t first_row, std::size_t rows);

  // Room for this many more words after the used ones.
  std::uint64_t* room_for(std::size_t words);

  std::size_t key_column_;
  std::size_t rows_held_;
  std::vector<std::uint64_t> name_words_;   // each name's words, the column count before them
  std::vector<std::size_t> names_end_;      // where each column's name words end
  std::vector<std::uint64_t> words_;        // of the rows not yet digested, one after another
  std::size_t words_used_ = 0;              // of words_: it keeps its size from batch to batch
  std::vector<std::size_t> rows_end_;       // where each of those rows' words end
  std::vector<std::uint64_t> digests_;
};

}  // namespace lodestow
