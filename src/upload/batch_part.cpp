/*
 * Cuts a part into smaller ones, by row number and by body bytes together. split_in_halves chooses
 * the cut, part_of builds each side from the parent's bytes, and within_body_limit repeats this
 * until the bodies fit. The item offsets in each PartRow must match the body they sit beside,
 * since the next split cuts by them.
 */
#include "upload/batch_part.h"

#include <algorithm>
#include <stdexcept>

namespace lodestow {
namespace {

BatchPart part_of(const BatchPart& parent, std::size_t from, std::size_t to, std::size_t range_begin,
                  std::size_t range_end) {
  BatchPart part;
  part.batch = parent.batch;
  part.whole = false;
  part.range_begin = range_begin;
  part.range_end = range_end;
  const std::string_view body = parent.body;
  const std::size_t opening = parent.rows.front().item_begin;
  const std::size_t closing = parent.rows.back().item_end;
  std::size_t size = opening + (body.size() - closing);
  // Two bytes per item cover the ", " between items; the first item has none, so this reserves two
  // more than is written.
  for (std::size_t i = from; i < to; ++i) size += parent.rows[i].item_end - parent.rows[i].item_begin + 2;
  part.body.reserve(size);
  part.body.append(body.substr(0, opening));
  for (std::size_t i = from; i < to; ++i) {
    const PartRow& row = parent.rows[i];
    if (i > from) part.body += ", ";
    PartRow copy = row;
    // The copied offsets still point into the parent's body, so both are set anew from the
    // position in this one.
    copy.item_begin = part.body.size();
    part.body.append(body.substr(row.item_begin, row.item_end - row.item_begin));
    copy.item_end = part.body.size();
    part.rows.push_back(std::move(copy));
  }
  part.body.append(body.substr(closing));
  return part;
}

}  // namespace

std::vector<std::string> BatchPart::keys() const {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const PartRow& row : rows) {
    // digests() skips the same rows, so entries at the same index in both lists belong to one row.
    if (!row.logged) out.push_back(row.key);
  }
  return out;
}

std::vector<std::uint64_t> BatchPart::digests() const {
  std::vector<std::uint64_t> out;
  out.reserve(rows.size());
  for (const PartRow& row : rows) {
    if (!row.logged) out.push_back(row.digest);
  }
  return out;
}

std::pair<BatchPart, BatchPart> split_in_halves(const BatchPart& part) {
  if (part.rows.size() < 2 || part.first_row() == part.last_row()) {
    throw std::invalid_argument("a part of one row has no halves");
  }
  // Both end rows must lie inside the range: with two different row numbers in it, the middle
  // falls strictly inside and every pass narrows the range.
  std::size_t begin = std::min(part.range_begin, part.first_row());
  std::size_t end = std::max(part.range_end, part.last_row() + 1);
  for (;;) {
    // Range 1 to 1001 with rows 600 and 700: middle 501 moves begin, 751 moves end, and 626
    // separates them.
    const std::size_t middle = begin + (end - begin) / 2;
    if (part.last_row() < middle) {
      end = middle;
    } else if (part.first_row() >= middle) {
      begin = middle;
    } else {
      // The binary search relies on rows being in ascending row order.
      auto first_after = std::partition_point(part.rows.begin(), part.rows.end(),
                                              [middle](const PartRow& row) { return row.row < middle; });
      const auto half = static_cast<std::size_t>(first_after - part.rows.begin());
      return {part_of(part, 0, half, begin, middle), part_of(part, half, part.rows.size(), middle, end)};
    }
  }
}

std::vector<BatchPart> within_body_limit(BatchPart part) {
  std::vector<BatchPart> out;
  std::vector<BatchPart> todo;
  todo.push_back(std::move(part));
  while (!todo.empty()) {
    BatchPart next = std::move(todo.back());
    todo.pop_back();
    // A single row over the limit cannot be split and goes out as it is.
    if (next.body.size() <= max_body_bytes || next.rows.size() < 2) {
      out.push_back(std::move(next));
      continue;
    }
    auto [first, second] = split_in_halves(next);
    // The last pushed is taken first, so pushing the second half before the first keeps the result
    // in file order.
    todo.push_back(std::move(second));
    todo.push_back(std::move(first));
  }
  return out;
}

}  // namespace lodestow
