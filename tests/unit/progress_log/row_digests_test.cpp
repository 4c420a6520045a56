#include "progress_log/row_digests.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/stable_hash.h"
#include "progress_log/progress_log.h"
#include "support/sandbox.h"

namespace lodestow {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

const VerboseLog quiet(false);
using Digests = std::vector<std::optional<std::uint64_t>>;

// The digests a fresh run reads for keys, and how the file read.
struct Reload {
  RowDigests::Loaded digests;
  Digests found;
  std::size_t unique_keys;
  std::size_t entries;
};

Reload reload(const std::string& path, const std::vector<std::string>& keys) {
  ProgressLog log(path);
  PostedKeys set;
  log.load(&set);
  Reload result{log.digests_loaded(), {}, set.size(), log.key_count()};
  for (const auto& key : keys) result.found.push_back(log.digest_of(key));
  return result;
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

TEST(RowDigestFile, DigestsComeBackForTheirKeysAndTheLogKeepsItsBytes) {
  TempDir dir;
  const std::string path = dir.file("rows.csv.log");
  ProgressLog log(path);
  log.save();
  log.record_batch({"A", "caf\xC3\xA9", "q\"uote"}, quiet, {11, 12, 13});
  log.record_batch({"plain"}, quiet);  // a batch recorded without digests
  EXPECT_EQ(read_file(path), "{\"posted_keys\": [\"A\", \"caf\\u00e9\", \"q\\\"uote\", \"plain\"]}");
  EXPECT_EQ(read_file(path + ".rows").size(), digest_heading_size + 4 * digest_record_size);

  Reload back = reload(path, {"A", "caf\xC3\xA9", "q\"uote", "plain", "absent"});
  EXPECT_EQ(back.digests, RowDigests::Loaded::ok);
  EXPECT_EQ(back.found, (Digests{11, 12, 13, std::nullopt, std::nullopt}));
}

// A key sent again with another digest: the later record wins, and the
// whole-file write at the next start keeps each key once, with that digest.
TEST(RowDigestFile, TheLaterRecordWinsAndTheNextSaveKeepsEachKeyOnce) {
  TempDir dir;
  const std::string path = dir.file("rows.csv.log");
  {
    ProgressLog log(path);
    log.save();
    log.record_batch({"A", "B"}, quiet, {1, 2});
    log.record_batch({"A"}, quiet, {3});
  }
  Reload before = reload(path, {"A", "B"});
  EXPECT_EQ(before.found, (Digests{3, 2}));
  EXPECT_EQ(before.entries, 3u);
  EXPECT_EQ(before.unique_keys, 2u);

  for (int night = 0; night < 2; ++night) {
    ProgressLog log(path);
    PostedKeys set;
    log.load(&set);
    log.save();
    EXPECT_EQ(read_file(path), "{\"posted_keys\": [\"A\", \"B\"]}");
    EXPECT_EQ(read_file(path + ".rows").size(), digest_heading_size + 2 * digest_record_size);
    log.record_batch({"B"}, quiet, {4});
  }
  EXPECT_EQ(reload(path, {"A", "B"}).found, (Digests{3, 4}));
}

// A kill after the batch's digests were synced but before its keys reached
// the log, also one inside the digest write: the records past the log's
// entries are not counted, so the batch's rows keep their earlier state.
TEST(RowDigestFile, RecordsBeyondTheLogsEntriesDoNotCount) {
  TempDir dir;
  const std::string path = dir.file("rows.csv.log");
  ProgressLog log(path);
  log.save();
  log.record_batch({"A", "B"}, quiet, {1, 2});
  const std::string log_before = read_file(path);
  const std::string rows_before = read_file(path + ".rows");
  log.record_batch({"A", "C"}, quiet, {5, 6});
  const std::string rows_after = read_file(path + ".rows");

  for (std::size_t cut = rows_before.size(); cut <= rows_after.size(); ++cut) {
    write_file(path, log_before);
    write_file(path + ".rows", rows_after.substr(0, cut));
    Reload back = reload(path, {"A", "B", "C"});
    EXPECT_EQ(back.digests, RowDigests::Loaded::ok) << cut;
    EXPECT_EQ(back.found, (Digests{1, 2, std::nullopt})) << cut;
  }
}

// Keys without a digest count as unchanged: a log from before digests, a
// digest file deleted, keys a user added or removed by hand.
TEST(RowDigestFile, KeysWithoutADigestHaveNone) {
  TempDir dir;
  const std::string path = dir.file("rows.csv.log");
  write_file(path, "{\"posted_keys\": [\"A\", \"B\"]}");
  Reload old = reload(path, {"A", "B"});
  EXPECT_EQ(old.digests, RowDigests::Loaded::absent);
  EXPECT_EQ(old.found, (Digests{std::nullopt, std::nullopt}));

  {
    ProgressLog log(path);
    PostedKeys set;
    log.load(&set);
    log.save();
    log.record_batch({"C", "D"}, quiet, {3, 4});
  }
  EXPECT_EQ(reload(path, {"A", "B", "C", "D"}).found, (Digests{std::nullopt, std::nullopt, 3, 4}));
  // Edited by hand: B gone and E added; the rest keep their digests.
  write_file(path, "{\"posted_keys\": [\"A\", \"C\", \"D\", \"E\"]}");
  EXPECT_EQ(reload(path, {"A", "C", "D", "E"}).found, (Digests{std::nullopt, 3, 4, std::nullopt}));
  ::unlink((path + ".rows").c_str());
  Reload deleted = reload(path, {"C", "D"});
  EXPECT_EQ(deleted.digests, RowDigests::Loaded::absent);
  EXPECT_EQ(deleted.found, (Digests{std::nullopt, std::nullopt}));
}

TEST(RowDigestFile, ADamagedFileLoadsNothingAndIsKeptAside) {
  for (const std::string& bytes : {std::string(), std::string("lodestow rows"), std::string(16, '\0'),
                                   std::string("lodestow rows 2\n") + std::string(8, '\1'),
                                   std::string("lodestow rows 9\n") + std::string(16, '\1'),
                                   std::string("{\"posted_keys\": []}")}) {
    TempDir dir;
    const std::string path = dir.file("rows.csv.log");
    write_file(path, "{\"posted_keys\": [\"A\"]}");
    write_file(path + ".rows", bytes);
    ProgressLog log(path);
    PostedKeys set;
    EXPECT_EQ(log.load(&set), ProgressLog::Loaded::ok);
    EXPECT_EQ(log.digests_loaded(), RowDigests::Loaded::damaged) << bytes;
    EXPECT_EQ(log.digest_of("A"), std::nullopt);
    EXPECT_EQ(log.keep_digests_aside(), path + ".rows.unreadable");
    EXPECT_EQ(read_file(path + ".rows.unreadable"), bytes);
    log.save();
    EXPECT_EQ(read_file(path + ".rows").size(), digest_heading_size + digest_record_size);
  }
}

TEST(RowDigestFile, ResetClearsTheDigestsWithTheLog) {
  TempDir dir;
  const std::string path = dir.file("rows.csv.log");
  {
    ProgressLog log(path);
    log.save();
    log.record_batch({"A"}, quiet, {1});
  }
  ProgressLog log(path);
  PostedKeys set;
  log.load(&set);
  ASSERT_EQ(log.digest_of("A"), std::uint64_t{1});
  log.reset();
  EXPECT_EQ(log.digest_of("A"), std::nullopt);
  log.save();
  EXPECT_EQ(read_file(path), "{\"posted_keys\": []}");
  EXPECT_EQ(read_file(path + ".rows"), digest_file_heading(log.send_epoch(), log.send_epoch()));
  EXPECT_FALSE(exists(path + ".rows.unreadable"));
}

// The epochs of a log's sends: made with a new log; the send epoch made
// anew after a run whose sends were all settled and kept otherwise; a log
// that cannot be read sends with the log's first epoch; a fresh start ("d")
// makes both anew.
TEST(RowDigestFile, TheEpochsAreMadeWithTheLogAndRenewedAsRunsEnd) {
  TempDir dir;
  const std::string path = dir.file("rows.csv.log");
  LogEpoch first;
  LogEpoch second;
  {
    ProgressLog log(path);
    PostedKeys set;
    ASSERT_EQ(log.load(&set), ProgressLog::Loaded::absent);
    first = log.send_epoch();
    EXPECT_NE(first, LogEpoch{});
    log.save();
    log.record_batch({"A"}, quiet, {1});
    EXPECT_EQ(read_file(path + ".rows").substr(0, digest_heading_size), digest_file_heading(first, first));
    log.renew_send_epoch();
    second = log.send_epoch();
    EXPECT_NE(second, first);
  }
  EXPECT_EQ(read_file(path + ".rows").substr(0, digest_heading_size), digest_file_heading(first, second));
  auto epoch_on_load = [&] {
    ProgressLog log(path);
    PostedKeys set;
    log.load(&set);
    EXPECT_EQ(log.digest_of("A"), std::uint64_t{1});
    return log.send_epoch();
  };
  EXPECT_EQ(epoch_on_load(), second);
  // A run that did not settle every send keeps the epoch: the next save
  // writes the same heading.
  {
    ProgressLog log(path);
    PostedKeys set;
    log.load(&set);
    log.save();
  }
  EXPECT_EQ(epoch_on_load(), second);

  // A log replaced by junk sends with the log's first epoch, and keeps both.
  write_file(path, "junk");
  {
    ProgressLog log(path);
    PostedKeys set;
    ASSERT_EQ(log.load(&set), ProgressLog::Loaded::unreadable);
    EXPECT_EQ(log.send_epoch(), first);
    log.reset();
    log.save();
    EXPECT_EQ(read_file(path + ".rows"), digest_file_heading(first, first));
  }

  // A fresh start: both anew, written by the save that follows.
  {
    ProgressLog log(path);
    PostedKeys set;
    log.load(&set);
    log.reset();
    log.renew_epochs();
    EXPECT_NE(log.send_epoch(), first);
    log.save();
    EXPECT_EQ(read_file(path + ".rows"), digest_file_heading(log.send_epoch(), log.send_epoch()));
  }
}

TEST(RowDigestFile, AFileOfAnEarlierVersionCountsAsEpochZerosAndIsWrittenAnew) {
  TempDir dir;
  const std::string path = dir.file("rows.csv.log");
  write_file(path, "{\"posted_keys\": [\"A\", \"B\"]}");
  std::string earlier(digest_file_mark_without_epoch);
  append_digest_record(earlier, {stable_hash("A"), 5});
  append_digest_record(earlier, {stable_hash("B"), 6});
  write_file(path + ".rows", earlier);
  {
    ProgressLog log(path);
    PostedKeys set;
    ASSERT_EQ(log.load(&set), ProgressLog::Loaded::ok);
    EXPECT_EQ(log.digests_loaded(), RowDigests::Loaded::ok);
    EXPECT_EQ(log.send_epoch(), LogEpoch{});
    EXPECT_EQ(log.digest_of("B"), std::uint64_t{6});
    log.save();
    log.record_batch({"C"}, quiet, {7});
  }
  EXPECT_EQ(read_file(path + ".rows").substr(0, digest_heading_size), digest_file_heading(LogEpoch{}, LogEpoch{}));
  Reload back = reload(path, {"A", "B", "C"});
  EXPECT_EQ(back.digests, RowDigests::Loaded::ok);
  EXPECT_EQ(back.found, (Digests{5, 6, 7}));

  // A log with no digest file beside it: zeros too.
  const std::string alone = dir.file("alone.csv.log");
  write_file(alone, "{\"posted_keys\": [\"A\"]}");
  ProgressLog log(alone);
  PostedKeys set;
  log.load(&set);
  EXPECT_EQ(log.send_epoch(), LogEpoch{});
}

}  // namespace
}  // namespace lodestow
