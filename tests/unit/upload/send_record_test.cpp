#include "upload/send_record.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/sandbox.h"

namespace lodestow {
namespace {

BatchPart part_of(std::size_t first, std::size_t count, std::uint64_t digest_base) {
  BatchPart part;
  part.batch = first / 10;
  part.range_begin = first;
  part.range_end = first + count;
  part.body = "{\"data_key\": \"k\", \"items\": [";
  for (std::size_t i = 0; i < count; ++i) {
    const std::string key = "K" + std::to_string(first + i);
    if (i > 0) part.body += ", ";
    PartRow row;
    row.row = first + i;
    row.line = first + i + 1;
    row.record = {100 * (first + i), 20};
    row.key = key;
    row.item_begin = part.body.size();
    part.body += "{\"k\": \"" + key + "\"}";
    row.item_end = part.body.size();
    row.digest = digest_base + i;
    part.rows.push_back(row);
  }
  part.body += "]}";
  return part;
}

// Recorded, then read back by the next run: each unsettled send whole, with
// its key, rows and body; settled ones not; a record cut short at the end
// (a run stopped while writing it: its send never left) is dropped, and
// records written after it are read.
TEST(SendRecord, UnsettledSendsComeBackAsRecorded) {
  testing::TempDir dir;
  ProgressLog log(dir.file("data.csv.log"));
  BatchPart first = part_of(1, 3, 100);
  BatchPart second = part_of(4, 2, 200);
  {
    SendRecord record(log);
    ASSERT_EQ(record.load(), SendRecord::Loaded::absent);
    record.record(first);
    record.record(second);
    EXPECT_EQ(first.idempotency_key.size(), 32u);
    EXPECT_NE(first.idempotency_key, second.idempotency_key);
    record.settle(first.idempotency_key, SendRecord::Settled::taken);
  }
  const std::string whole = testing::read_file(log.sends_path());
  testing::write_file(log.sends_path(), whole + "S\x05");  // a record cut short
  SendRecord again(log);
  ASSERT_EQ(again.load(), SendRecord::Loaded::ok);
  std::vector<BatchPart> unsettled = again.unsettled();
  ASSERT_EQ(unsettled.size(), 1u);
  EXPECT_EQ(unsettled[0].idempotency_key, second.idempotency_key);
  EXPECT_EQ(unsettled[0].body, second.body);
  ASSERT_EQ(unsettled[0].rows.size(), 2u);
  EXPECT_EQ(unsettled[0].rows[1].key, "K5");
  EXPECT_EQ(unsettled[0].rows[1].digest, 201u);
  EXPECT_EQ(unsettled[0].rows[1].record.offset, 500u);
  EXPECT_EQ(unsettled[0].range_end, 6u);

  BatchPart third = part_of(6, 1, 300);
  again.record(third);
  SendRecord later(log);
  ASSERT_EQ(later.load(), SendRecord::Loaded::ok);
  EXPECT_EQ(later.unsettled().size(), 2u) << "the cut-short bytes were cut off before the next record";

  // A body changed on disk does not pass as the send.
  std::string bytes = testing::read_file(log.sends_path());
  bytes[bytes.rfind("K6")] = 'X';
  testing::write_file(log.sends_path(), bytes);
  SendRecord damaged(log);
  ASSERT_EQ(damaged.load(), SendRecord::Loaded::ok);
  EXPECT_EQ(damaged.unsettled().size(), 1u);

  testing::write_file(log.sends_path(), "not a record of sends");
  EXPECT_EQ(SendRecord(log).load(), SendRecord::Loaded::damaged);
}

// The rows of an unsettled send count as taken with the digests sent; one
// the log holds whole, as sent, was taken (the run stopped before its
// settlement mark) and is not repeated.
TEST(SendRecord, UnsettledRowsCountAsSentAndASendTheLogHoldsIsSettled) {
  testing::TempDir dir;
  ProgressLog log(dir.file("data.csv.log"));
  BatchPart held = part_of(1, 2, 100);
  BatchPart in_flight = part_of(3, 2, 300);
  {
    SendRecord record(log);
    record.record(held);
    record.record(in_flight);
  }
  PostedKeys keys;
  keys.add("K1");
  keys.add("K2");
  keys.add("K3");
  keys.sort();
  keys.set_digest(fingerprint_of("K1").high, 100);
  keys.set_digest(fingerprint_of("K2").high, 101);
  keys.set_digest(fingerprint_of("K3").high, 7);  // an earlier value
  SendRecord record(log);
  ASSERT_EQ(record.load(), SendRecord::Loaded::ok);
  record.count_unsettled(keys);
  const std::vector<BatchPart> unsettled = record.unsettled();
  ASSERT_EQ(unsettled.size(), 1u);
  EXPECT_EQ(unsettled[0].idempotency_key, in_flight.idempotency_key);
  EXPECT_TRUE(unsettled[0].rows[0].logged) << "K3 is in the log already: taken again, it is not listed twice";
  EXPECT_FALSE(unsettled[0].rows[1].logged);
  ASSERT_NE(keys.find("K4"), nullptr);
  EXPECT_EQ(keys.find("K3")->digest, 300u);
  EXPECT_EQ(keys.find("K4")->digest, 301u);
}

// A send settled as taken lends the digests it was sent with to the keys
// the log holds (the digest file may have lost them); one the service
// refused applied nothing, so a row it carried keeps the log's digest and,
// changed since, is sent again.
TEST(SendRecord, OnlyATakenSendLendsItsDigestsToTheLog) {
  struct Case {
    SendRecord::Settled how;
    std::uint64_t digest_after;
  };
  for (const Case& c : {Case{SendRecord::Settled::taken, 100}, Case{SendRecord::Settled::refused, 7}}) {
    testing::TempDir dir;
    ProgressLog log(dir.file("data.csv.log"));
    BatchPart sent = part_of(1, 2, 100);
    {
      SendRecord record(log);
      record.record(sent);
      record.settle(sent.idempotency_key, c.how);
    }
    PostedKeys keys;
    keys.add("K1");
    keys.sort();
    keys.set_digest(fingerprint_of("K1").high, 7);  // an earlier value
    SendRecord record(log);
    ASSERT_EQ(record.load(), SendRecord::Loaded::ok);
    record.count_settled(keys);
    record.count_unsettled(keys);
    EXPECT_TRUE(record.unsettled().empty());
    EXPECT_EQ(keys.find("K1")->digest, c.digest_after);
    EXPECT_EQ(keys.find("K2"), nullptr) << "a settled send adds no key to the log";
  }
}

}  // namespace
}  // namespace lodestow
