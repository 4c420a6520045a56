#include "upload/row_digest.h"

#include <algorithm>

#include "base/stable_hash.h"

namespace lodestow {
namespace {

// Each piece goes in after a word holding its length and kind, so that no
// two different rows feed the hasher the same words.
constexpr std::uint64_t null_value = std::uint64_t{1} << 63;
constexpr std::size_t rows_side_by_side = 4;

// The words a row goes into its digest as, in order.
template <typename Take>
void for_each_row_word(const Header& header, const Fields& fields, std::size_t key_column,
                       std::string_view key_value, Take take) {
  const auto text = [&take](std::string_view piece) {
    take(std::uint64_t{piece.size()});
    StableHasher::for_each_word(piece, take);
  };
  const auto& names = header.names();
  take(std::uint64_t{names.size()});
  for (std::size_t column = 0; column < names.size(); ++column) {
    text(names[column]);
    if (column == key_column) {
      text(key_value);
    } else if (auto value = value_at(fields, column)) {
      text(*value);
    } else {
      take(null_value);
    }
  }
}

std::uint64_t digest_of(std::uint64_t state) {
  const std::uint64_t digest = StableHasher::value_of(state);
  return digest == 0 ? 1 : digest;
}

}  // namespace

std::uint64_t row_digest(const Header& header, const Fields& fields, std::size_t key_column,
                         std::string_view key_value) {
  std::uint64_t state = StableHasher::default_seed;
  for_each_row_word(header, fields, key_column, key_value,
                    [&state](std::uint64_t word) { state = StableHasher::mixed(state, word); });
  return digest_of(state);
}

void RowDigestBatch::clear() {
  words_.clear();
  rows_end_.clear();
  digests_.clear();
}

void RowDigestBatch::add(const Fields& fields, std::string_view key_value) {
  for_each_row_word(header_, fields, key_column_, key_value, [this](std::uint64_t word) { words_.push_back(word); });
  rows_end_.push_back(words_.size());
  if (rows_end_.size() == rows_side_by_side) digest_waiting_rows();
}

const std::vector<std::uint64_t>& RowDigestBatch::digests() {
  digest_waiting_rows();
  return digests_;
}

// The words all rows share in number run side by side; each row's last
// few, where rows differ in length, run on their own.
void RowDigestBatch::digest_waiting_rows() {
  const std::size_t rows = rows_end_.size();
  if (rows == 0) return;
  std::uint64_t state[rows_side_by_side];
  const std::uint64_t* word[rows_side_by_side];
  const std::uint64_t* end[rows_side_by_side];
  std::size_t common = SIZE_MAX;
  for (std::size_t row = 0; row < rows; ++row) {
    state[row] = StableHasher::default_seed;
    word[row] = words_.data() + (row == 0 ? 0 : rows_end_[row - 1]);
    end[row] = words_.data() + rows_end_[row];
    common = std::min<std::size_t>(common, static_cast<std::size_t>(end[row] - word[row]));
  }
  if (rows == rows_side_by_side) {
    for (std::size_t i = 0; i < common; ++i) {
      state[0] = StableHasher::mixed(state[0], word[0][i]);
      state[1] = StableHasher::mixed(state[1], word[1][i]);
      state[2] = StableHasher::mixed(state[2], word[2][i]);
      state[3] = StableHasher::mixed(state[3], word[3][i]);
    }
    for (std::size_t row = 0; row < rows; ++row) word[row] += common;
  }
  for (std::size_t row = 0; row < rows; ++row) {
    for (; word[row] != end[row]; ++word[row]) state[row] = StableHasher::mixed(state[row], *word[row]);
    digests_.push_back(digest_of(state[row]));
  }
  words_.clear();
  rows_end_.clear();
}

}  // namespace lodestow
