#include "csv/duplicate_check.h"

#include <algorithm>

#include "csv/key_value.h"

namespace lodestow {
namespace {

// A block is a few kilobytes: reading a mebibyte for it would cost more
// than the rows themselves.
constexpr std::size_t reread_buffer_bytes = 16 * 1024;

}  // namespace

DuplicateCheck::DuplicateCheck(int fd, char delimiter, std::uint64_t limit, std::size_t key_column,
                               bool extended_id_rules, KeyFingerprints::Use use)
    : fingerprints_(use),
      again_(fd, delimiter, reread_buffer_bytes),
      limit_(limit),
      key_column_(key_column),
      extended_id_rules_(extended_id_rules) {
  again_.limit_to(limit_);
}

std::optional<FirstSeen> DuplicateCheck::first_seen(std::string_view key, KeyFingerprints::Hash hash,
                                                    std::uint64_t row) {
  fingerprints_.candidates(hash, candidates_);
  // In ascending order: the key's first row lies in the earliest block that
  // holds it at all.
  for (std::uint64_t block : candidates_) {
    if (auto seen = find_in_block(key, block, row)) return seen;
  }
  fingerprints_.insert(hash, (row - 1) / rows_per_block);
  return std::nullopt;
}

// Calls visit(row, key) for each row of the block before `before_row` that
// holds a key by the rules the check applied to it, until visit returns
// true. Rows the reader refused held no key.
template <typename Visit>
void DuplicateCheck::visit_block(std::uint64_t block, std::uint64_t before_row, Visit visit) {
  if (block >= block_starts_.size()) return;
  const BlockStart& start = block_starts_[block];
  again_.start_at(start.offset, start.line);
  for (std::uint64_t row = block * rows_per_block + 1; row < before_row && row <= (block + 1) * rows_per_block;
       ++row) {
    ReadStatus status = again_.next(fields_);
    if (status == ReadStatus::invalid_utf8 || status == ReadStatus::nul_byte) {
      again_.skip_refused_record();
      continue;
    }
    if (status != ReadStatus::record) break;
    CheckedKey checked = check_key_value(extended_id_rules_, value_at(fields_, key_column_));
    if (checked.fault == KeyFault::none && visit(row, checked.value)) return;
  }
}

// The first row of the block, before `before_row`, that holds key.
std::optional<FirstSeen> DuplicateCheck::find_in_block(std::string_view key, std::uint64_t block,
                                                       std::uint64_t before_row) {
  std::optional<FirstSeen> seen;
  visit_block(block, before_row, [&](std::uint64_t row, std::string_view value) {
    if (value == key) seen = FirstSeen{row, again_.line()};
    return seen.has_value();
  });
  return seen;
}

void DuplicateCheck::keys_in_block(std::uint64_t block, std::uint64_t rows, std::uint64_t mark,
                                   std::vector<std::string>& keys) {
  visit_block(block, rows + 1, [&](std::uint64_t, std::string_view value) {
    if (KeyFingerprints::mark_of(hash_of(value)) == mark) keys.emplace_back(value);
    return false;
  });
}

std::size_t DuplicateCheck::memory_bytes() const {
  return fingerprints_.memory_bytes() + block_starts_.size() * sizeof(BlockStart);
}

// Rows that grow longer further on would make the guess too high; it is
// held to 16 times the rows read, or a million keys (about 13 MB of slots)
// if that is more, and made again later. Held lower, a chunk of half a
// million rows outgrew its first guess and moved every key once more.
void DuplicateCheck::expect_keys_like_so_far(std::uint64_t rows, std::uint64_t bytes_read,
                                             std::uint64_t bytes_in_all) {
  constexpr std::uint64_t keys_always_allowed = std::uint64_t{1} << 20;
  if (bytes_read == 0 || bytes_read >= bytes_in_all) return;
  const double rows_in_all = static_cast<double>(rows) * static_cast<double>(bytes_in_all) /
                             static_cast<double>(bytes_read);
  const auto expected = static_cast<std::uint64_t>(rows_in_all * 1.02);
  fingerprints_.expect(std::min(expected, std::max(rows * 16, keys_always_allowed)));
}

}  // namespace lodestow
