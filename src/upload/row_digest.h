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
// before: the chains of four rows run side by side, and the processor
// works on all four in the time it would wait on one.
class RowDigestBatch {
 public:
  RowDigestBatch(const Header& header, std::size_t key_column) : header_(header), key_column_(key_column) {}

  // Starts a batch with no rows.
  void clear();
  void add(const Fields& fields, std::string_view key_value);
  // The digests of the rows added since clear(), in order.
  const std::vector<std::uint64_t>& digests();

 private:
  void digest_waiting_rows();

  const Header& header_;
  std::size_t key_column_;
  std::vector<std::uint64_t> words_;      // of the rows not yet digested, one after another
  std::vector<std::size_t> rows_end_;     // where each of those rows' words end
  std::vector<std::uint64_t> digests_;
};

}  // namespace lodestow
