#include "upload/batch_part.h"

#include <gtest/gtest.h>

#include "upload/request_body.h"

namespace lodestow {
namespace {

const std::vector<std::string> names = {"extended_id", "note"};

// A part of rows first..last (inclusive) as the batch loop forms one: the
// body built by RequestBody, each row's item where the body holds it.
BatchPart formed(std::size_t first, std::size_t last, std::size_t note_bytes = 3) {
  Header header(Fields(names.begin(), names.end()));
  RequestBody body;
  body.start("extended_id");
  BatchPart part;
  std::vector<std::string> keys;
  std::vector<std::string> notes;
  for (std::size_t row = first; row <= last; ++row) {
    keys.push_back("K" + std::to_string(1000000000 + row));
    notes.push_back(std::string(note_bytes, 'a') + "\"," + std::to_string(row));
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    Fields fields = {keys[i], notes[i]};
    body.add_item(header, fields, 0, keys[i]);
    part.rows.push_back({first + i, first + i + 1, {}, keys[i], body.last_item_begin(), body.last_item_end(), 0});
  }
  part.body = std::string(body.finish());
  part.idempotency_key = "recorded";
  part.range_begin = first;
  part.range_end = last + 1;
  return part;
}

// The same, without the rows the log already lists.
BatchPart without_rows(const BatchPart& whole, std::size_t first, std::size_t last) {
  std::vector<std::size_t> kept;
  for (const PartRow& row : whole.rows) {
    if (row.row < first || row.row > last) kept.push_back(row.row);
  }
  // Formed again from the kept rows alone, as a resumed run forms the batch.
  BatchPart resumed;
  for (std::size_t i = 0; i < kept.size();) {
    std::size_t j = i;
    while (j + 1 < kept.size() && kept[j + 1] == kept[j] + 1) ++j;
    BatchPart run = formed(kept[i], kept[j]);
    if (resumed.rows.empty()) {
      resumed = run;
    } else {
      // Join the runs: the body of all kept rows as RequestBody makes it.
      std::string items = resumed.body.substr(0, resumed.body.size() - 2) + ", " +
                          run.body.substr(run.rows.front().item_begin);
      const std::size_t shift = resumed.body.size() - 2 + 2 - run.rows.front().item_begin;
      for (PartRow row : run.rows) {
        row.item_begin += shift;
        row.item_end += shift;
        resumed.rows.push_back(row);
      }
      resumed.body = items;
    }
    i = j + 1;
  }
  resumed.range_begin = whole.range_begin;
  resumed.range_end = whole.range_end;
  return resumed;
}

TEST(BatchPart, HalvesAreTheBodiesTheirRowsWouldMakeAlone) {
  for (std::size_t rows : {2u, 3u, 7u, 1000u}) {
    const BatchPart whole = formed(11, 10 + rows);
    auto [first, second] = split_in_halves(whole);
    const std::size_t half = rows / 2;
    EXPECT_EQ(first.body, formed(11, 10 + half).body) << rows;
    EXPECT_EQ(second.body, formed(11 + half, 10 + rows).body) << rows;
    // Each half is a new send: it gets a key of its own when recorded.
    EXPECT_TRUE(first.idempotency_key.empty());
    EXPECT_TRUE(second.idempotency_key.empty());
    EXPECT_FALSE(first.whole);
    EXPECT_EQ(first.first_row(), 11u);
    EXPECT_EQ(second.last_row(), 10 + rows);
    EXPECT_EQ(first.keys().size() + second.keys().size(), rows);
    EXPECT_THROW(split_in_halves(formed(11, 11)), std::invalid_argument);
    if (second.rows.size() < 2) continue;
    // A half splits again exactly as if it had been formed alone.
    auto [quarter, rest] = split_in_halves(second);
    auto [alone_quarter, alone_rest] = split_in_halves(formed(11 + half, 10 + rows));
    EXPECT_EQ(quarter.body, alone_quarter.body);
    EXPECT_EQ(rest.body, alone_rest.body);
  }
}

// A run killed while a half was in flight: the resumed run forms the batch
// from the rows the log lacks, and splitting it comes to the same halves.
TEST(BatchPart, SplitsCutTheRangeSoAResumedBatchComesToTheSameHalves) {
  const BatchPart whole = formed(1, 1000);
  auto [left, right] = split_in_halves(whole);                // 1-500, 501-1000
  auto [right_left, right_right] = split_in_halves(right);    // 501-750, 751-1000
  EXPECT_EQ(right_right.first_row(), 751u);

  // 1-500 and 501-600 were recorded; 751-1000 was in flight at the kill.
  BatchPart resumed = without_rows(without_rows(whole, 1, 500), 501, 600);
  ASSERT_EQ(resumed.rows.size(), 400u);
  EXPECT_EQ(resumed.body, formed(601, 1000).body);
  auto [again_left, again_right] = split_in_halves(resumed);
  EXPECT_EQ(again_left.first_row(), 601u);
  EXPECT_EQ(again_right.body, right_right.body);

  // All rows on one side of the middle: the range narrows until both sides hold some.
  BatchPart two = without_rows(without_rows(whole, 1, 990), 993, 1000);
  ASSERT_EQ(two.rows.size(), 2u);
  auto [one, other] = split_in_halves(two);
  EXPECT_EQ(one.rows.size(), 1u);
  EXPECT_EQ(other.rows.size(), 1u);
  EXPECT_EQ(one.body, formed(991, 991).body);
}

TEST(BatchPart, BodiesAboveTheLimitAreSplitBeforeTheyAreSent) {
  // Five rows of 22 MiB: the halves of 2 and 3 rows, and the second again.
  const BatchPart whole = formed(1, 5, std::size_t{22} << 20);
  ASSERT_GT(whole.body.size(), max_body_bytes);
  const std::vector<BatchPart> parts = within_body_limit(whole);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].rows.size(), 2u);
  EXPECT_EQ(parts[1].rows.size(), 1u);
  std::size_t next_row = 1;
  for (const BatchPart& part : parts) {
    EXPECT_LE(part.body.size(), max_body_bytes);
    EXPECT_EQ(part.first_row(), next_row);
    next_row = part.last_row() + 1;
  }
  EXPECT_EQ(next_row, 6u);

  // A small batch goes as it is; a single row too large goes alone, unsplit.
  EXPECT_EQ(within_body_limit(formed(1, 3)).front().body, formed(1, 3).body);
  const auto single = within_body_limit(formed(1, 1, std::size_t{65} << 20));
  ASSERT_EQ(single.size(), 1u);
  EXPECT_TRUE(single.front().whole);
}

}  // namespace
}  // namespace lodestow
