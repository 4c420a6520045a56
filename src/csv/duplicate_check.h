#pragma once
// Whether a row's key value was seen in an earlier row, and where. The
// keys themselves are not kept (see KeyFingerprints): where a fingerprint
// matches, the earlier rows are read again from the file and their real key
// values compared, so a file is never refused for two keys that merely
// share a fingerprint. To find them again, the start of every block of
// rows is noted as the check passes it (16 bytes per 32 rows).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv/csv_reader.h"
#include "csv/key_fingerprints.h"
#include "csv/row.h"

namespace lodestow {

struct FirstSeen {
  std::uint64_t row;
  std::uint64_t line;
};

class DuplicateCheck {
 public:
  static constexpr std::uint64_t rows_per_block = 32;

  // Rows are read again through fd, no further than limit, with the rules
  // the check applies to the key column.
  DuplicateCheck(int fd, char delimiter, std::uint64_t limit, std::size_t key_column, bool extended_id_rules,
                 KeyFingerprints::Use use = KeyFingerprints::Use::asked);

  // Called before each data row (from 1) is read, with the reader's
  // position() and next_line() at that moment.
  void row_starts(std::uint64_t row, std::uint64_t offset, std::uint64_t line) {
    if ((row - 1) % rows_per_block == 0) block_starts_.push_back({offset, line});
  }

  static KeyFingerprints::Hash hash_of(std::string_view key) { return KeyFingerprints::hash_of(key); }
  void prefetch(KeyFingerprints::Hash hash) const { fingerprints_.prefetch(hash); }

  // Where the key of this row was first seen; nullopt when it is new, and
  // from now on remembered.
  std::optional<FirstSeen> first_seen(std::string_view key, KeyFingerprints::Hash hash, std::uint64_t row);

  // For a check that reads every repeated mark again at the end instead
  // of asking as it goes (see KeyFingerprints::note): notes the key of a
  // row, and then sorts what was noted.
  void note(KeyFingerprints::Hash hash, std::uint64_t row) { fingerprints_.note(hash, (row - 1) / rows_per_block); }
  void sort_noted() { fingerprints_.sort_noted(); }

  // The key values of the rows of a block (no further than row `rows`)
  // whose hash bears `mark`: the keys another check's candidate may share.
  void keys_in_block(std::uint64_t block, std::uint64_t rows, std::uint64_t mark, std::vector<std::string>& keys);

  const KeyFingerprints& fingerprints() const { return fingerprints_; }

  // Called before each row (from 1) is checked, with the bytes read from
  // the first row's start and those from there to the end: at a few rows
  // the bytes read so far tell how many keys are coming, if the rest of the
  // rows are like them, and room is made for them at once, so that the set
  // does not grow step by step (each step moves every key).
  void expect_more_rows(std::uint64_t row, std::uint64_t bytes_read, std::uint64_t bytes_in_all) {
    if (row == next_estimate_) {
      next_estimate_ *= 16;
      expect_keys_like_so_far(row, bytes_read, bytes_in_all);
    }
  }

  // Keys remembered.
  std::size_t size() const { return fingerprints_.size(); }
  std::size_t memory_bytes() const;

 private:
  struct BlockStart {
    std::uint64_t offset;
    std::uint64_t line;
  };
  std::optional<FirstSeen> find_in_block(std::string_view key, std::uint64_t block, std::uint64_t before_row);
  template <typename Visit>
  void visit_block(std::uint64_t block, std::uint64_t before_row, Visit visit);
  void expect_keys_like_so_far(std::uint64_t rows, std::uint64_t bytes_read, std::uint64_t bytes_in_all);

  KeyFingerprints fingerprints_;
  std::deque<BlockStart> block_starts_;  // a deque grows without moving what it holds
  CsvReader again_;
  std::uint64_t limit_;
  std::size_t key_column_;
  bool extended_id_rules_;
  std::vector<std::uint64_t> candidates_;
  Fields fields_;
  std::uint64_t next_estimate_ = 16 * 1024;
};

}  // namespace lodestow
