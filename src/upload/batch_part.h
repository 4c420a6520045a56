#pragma once
// A request's worth of rows: a whole batch as formed, or a part of one that
// the service refused whole (400 or 422 with --keep-going, 413 always) and
// that is being split in halves until the rows it refuses are found.
//
// A part carries its own body and, once it is recorded as a send
// (send_record.h), its own Idempotency-Key: each part is a send of its own.
// A half's body is cut from its parent's bytes: the same opening, the items
// of its rows exactly as the parent held them, the same closing.
//
// A part stands for a range of data-row numbers and holds the rows of it
// still to send; a split cuts the range in the middle, not the rows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "csv/rejects_file.h"

namespace lodestow {

// One row of a part, as the file and the body hold it.
struct PartRow {
  std::size_t row = 0;       // the data-row number, from 1
  std::uint64_t line = 0;    // the line of the file where it begins
  RecordSpan record;         // its record in the file, for the rejects file
  std::string key;           // the key value, as the log records it
  std::size_t item_begin = 0;  // its item in the part's body
  std::size_t item_end = 0;
  std::uint64_t digest = 0;  // the row's digest as sent, for the digest file
  // A row of a send repeated from the record that the log already holds
  // with this digest: taken again, it is not listed again.
  bool logged = false;
};

// No request body is larger than this: a bigger part is split before it is sent.
inline constexpr std::size_t max_body_bytes = std::size_t{64} << 20;

struct BatchPart {
  std::size_t batch = 0;  // the number of the batch it belongs to, among this run's, from 0
  std::vector<PartRow> rows;
  std::string body;
  std::string idempotency_key;  // empty until the part is recorded as a send
  bool whole = true;      // the batch as formed; false for a half
  std::size_t range_begin = 0;  // the data-row numbers it stands for: range_begin <= row < range_end
  std::size_t range_end = 0;

  std::size_t first_row() const { return rows.empty() ? 0 : rows.front().row; }
  std::size_t last_row() const { return rows.empty() ? 0 : rows.back().row; }
  // Of the rows the log does not hold yet as sent.
  std::vector<std::string> keys() const;
  std::vector<std::uint64_t> digests() const;
};

// The two halves of a part of at least two rows, each with its body (and
// no key yet: each is a new send): the range is cut in the middle, and again in the middle of the half
// that holds all the rows, until each side holds at least one.
std::pair<BatchPart, BatchPart> split_in_halves(const BatchPart& part);

// The parts to send for a formed batch: the batch itself, or its halves,
// and theirs, as long as a body is larger than max_body_bytes and holds more
// than one row. In file order.
std::vector<BatchPart> within_body_limit(BatchPart part);

}  // namespace lodestow
