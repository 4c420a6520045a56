#include "upload/row_digest.h"

#include <algorithm>

#include "base/stable_hash.h"

namespace lodestow {
namespace {

// Each piece goes in after a word holding its length and kind, so that no
// two different rows feed the hasher the same words.
constexpr std::uint64_t null_value = std::uint64_t{1} << 63;

std::uint64_t digest_of(std::uint64_t state) {
  const std::uint64_t digest = StableHasher::value_of(state);
  return digest == 0 ? 1 : digest;
}

}  // namespace

std::uint64_t row_digest(const Header& header, const Fields& fields, std::size_t key_column,
                         std::string_view key_value) {
  RowDigestBatch batch(header, key_column);
  batch.add(fields, key_value);
  return batch.digests().front();
}

RowDigestBatch::RowDigestBatch(const Header& header, std::size_t key_column, std::size_t rows_held)
    : key_column_(key_column), rows_held_(std::max<std::size_t>(rows_held, 1)) {
  const auto& names = header.names();
  name_words_.push_back(std::uint64_t{names.size()});
  for (const std::string& name : names) {
    name_words_.push_back(std::uint64_t{name.size()});
    StableHasher::for_each_word(name, [this](std::uint64_t word) { name_words_.push_back(word); });
    names_end_.push_back(name_words_.size());
  }
}

void RowDigestBatch::clear() {
  words_used_ = 0;
  rows_end_.clear();
  digests_.clear();
}

std::uint64_t* RowDigestBatch::room_for(std::size_t words) {
  if (words_.size() - words_used_ < words) words_.resize(std::max(2 * words_.size(), words_used_ + words));
  return words_.data() + words_used_;
}

// A row goes in as the number of columns, then for each column its name
// and value, each as its length and its words (a missing value as one word
// of its own); the names' words are copied whole.
void RowDigestBatch::add(const Fields& fields, std::string_view key_value) {
  if (rows_end_.size() == rows_held_) digest_waiting_rows();
  const std::size_t columns = names_end_.size();
  // A value of n bytes is at most n / 8 + 1 words, and its length one more.
  std::size_t most_words = name_words_.size() + 2 * columns + key_value.size() / 8;
  for (std::size_t column = 0; column < std::min(columns, fields.size()); ++column) {
    most_words += fields[column].size() / 8;
  }
  std::uint64_t* out = room_for(most_words);
  const std::uint64_t* names = name_words_.data();
  for (std::size_t column = 0; column < columns; ++column) {
    const std::uint64_t* const names_end = name_words_.data() + names_end_[column];
    while (names != names_end) *out++ = *names++;
    const bool present = column == key_column_ || column < fields.size();
    if (!present) {
      *out++ = null_value;
      continue;
    }
    const std::string_view value = column == key_column_ ? key_value : fields[column];
    *out++ = std::uint64_t{value.size()};
    StableHasher::for_each_word(value, [&out](std::uint64_t word) { *out++ = word; });
  }
  words_used_ = static_cast<std::size_t>(out - words_.data());
  rows_end_.push_back(words_used_);
}

const std::vector<std::uint64_t>& RowDigestBatch::digests() {
  digest_waiting_rows();
  return digests_;
}

void RowDigestBatch::digest_waiting_rows() {
  for (std::size_t first = 0; first < rows_end_.size(); first += rows_side_by_side) {
    digest_side_by_side(first, std::min(rows_side_by_side, rows_end_.size() - first));
  }
  words_used_ = 0;
  rows_end_.clear();
}

// Eight rows run side by side up to the longest one's end: a row that has
// ended keeps its state (the step is taken and its result dropped), so no
// row's last words wait to run on their own.
void RowDigestBatch::digest_side_by_side(std::size_t first_row, std::size_t rows) {
  std::uint64_t state[rows_side_by_side];
  const std::uint64_t* words[rows_side_by_side];
  std::size_t count[rows_side_by_side];
  std::size_t longest = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    const std::size_t from = (first_row + row == 0) ? 0 : rows_end_[first_row + row - 1];
    state[row] = StableHasher::default_seed;
    words[row] = words_.data() + from;
    count[row] = rows_end_[first_row + row] - from;
    longest = std::max(longest, count[row]);
  }
  if (rows == rows_side_by_side) {
    for (std::size_t i = 0; i < longest; ++i) {
      for (std::size_t row = 0; row < rows_side_by_side; ++row) {
        const bool live = i < count[row];
        const std::uint64_t next = StableHasher::mixed(state[row], words[row][live ? i : 0]);
        state[row] = live ? next : state[row];
      }
    }
  } else {
    for (std::size_t row = 0; row < rows; ++row) {
      for (std::size_t i = 0; i < count[row]; ++i) state[row] = StableHasher::mixed(state[row], words[row][i]);
    }
  }
  for (std::size_t row = 0; row < rows; ++row) digests_.push_back(digest_of(state[row]));
}

}  // namespace lodestow
