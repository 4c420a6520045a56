#include "progress_log/posted_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/core.h>

#include "progress_log/log_json.h"
#include "progress_log/progress_log.h"
#include "support/sandbox.h"

namespace lodestow {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

const VerboseLog quiet(false);

TEST(PostedKeys, FindsEveryKeyAddedAndNoOtherAndTellsWhichCameTwice) {
  for (std::size_t count : {0u, 1u, 2u, 17u, 1000u, 200000u}) {
    PostedKeys keys;
    std::vector<std::uint64_t> expected_repeats;
    for (std::size_t i = 0; i < count; ++i) keys.add(fmt::format("K{}", i));
    // Every seventh key again, some of them three times.
    for (std::size_t i = 0; i < count; i += 7) {
      keys.add(fmt::format("K{}", i));
      if (i % 2 == 0) keys.add(fmt::format("K{}", i));
      expected_repeats.push_back(fingerprint_of(fmt::format("K{}", i)).high);
    }
    std::sort(expected_repeats.begin(), expected_repeats.end());
    EXPECT_EQ(keys.sort(), expected_repeats) << count;
    EXPECT_EQ(keys.size(), count);
    for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(keys.contains(fmt::format("K{}", i))) << i << " of " << count;
    for (std::size_t i = count; i < count + 2000; ++i) ASSERT_FALSE(keys.contains(fmt::format("K{}", i))) << i;
    EXPECT_FALSE(keys.contains("")) << count;
  }
}

// Lookups go by the top bits of the fingerprint first: fingerprints bunched
// into one run, or sharing their high half, are found all the same.
TEST(PostedKeys, FindsFingerprintsHoweverTheyAreSpread) {
  struct Spread {
    const char* name;
    KeyFingerprint (*of)(std::uint64_t i);
  };
  const Spread spreads[] = {
      {"bunched at the bottom", [](std::uint64_t i) { return KeyFingerprint{i * 2, 7}; }},
      {"one high half", [](std::uint64_t i) { return KeyFingerprint{42, i * 2}; }},
      {"bunched at the top", [](std::uint64_t i) { return KeyFingerprint{~std::uint64_t{0} - i * 2, i}; }},
      {"evenly spaced", [](std::uint64_t i) { return KeyFingerprint{i * (std::uint64_t{1} << 44) * 2, 1}; }},
  };
  for (const Spread& spread : spreads) {
    PostedKeys keys;
    const std::uint64_t count = 100000;
    // Added out of order (7919 shares no factor with the count), so that the
    // sort has every entry to move.
    for (std::uint64_t i = 0; i < count; ++i) keys.add(spread.of(i * 7919 % count));
    keys.sort();
    for (std::uint64_t i = 0; i < count; ++i) {
      const KeyFingerprint added = spread.of(i);
      ASSERT_NE(keys.find(added), nullptr) << spread.name << " " << i;
      EXPECT_EQ(keys.find(added)->key, added);
      ASSERT_EQ(keys.find({added.high + 1, added.low}), nullptr) << spread.name << " " << i;
      ASSERT_EQ(keys.find({added.high, added.low + 1}), nullptr) << spread.name << " " << i;
    }
  }
}

// Keys whose written form (escapes, multi-byte characters) lies across the
// blocks the log is read in: the log written whole at the start of a run
// has the same bytes, and each key once.
TEST(PostedKeys, ALargeLogIsWrittenBackByteForByteAndRepeatsAreDroppedInPlace) {
  TempDir dir;
  const std::string path = dir.file("large.csv.log");
  std::vector<std::string> keys;
  std::string text = "{\"posted_keys\": [";
  for (std::size_t i = 0; i < 120000; ++i) {
    std::string key = fmt::format("row-{}-{}", i, std::string(i % 13, i % 2 ? 'x' : '"'));
    if (i % 5 == 0) key += "\\caf\xC3\xA9\t";
    keys.push_back(key);
    if (i > 0) text += ", ";
    append_log_string(text, key);
  }
  const std::string plain = text + "]}";
  ASSERT_GT(plain.size(), std::size_t{2} << 20);  // three blocks
  write_file(path, plain);
  {
    ProgressLog log(path);
    PostedKeys set;
    ASSERT_EQ(log.load(&set), ProgressLog::Loaded::ok);
    EXPECT_EQ(set.size(), keys.size());
    EXPECT_EQ(log.text(), plain);
    log.save();
    EXPECT_EQ(read_file(path), plain);
    log.record_batch({"new"}, quiet, {5});
  }
  std::string with_new = text + ", \"new\"]}";
  EXPECT_EQ(read_file(path), with_new);

  // Sent again: keys 3 and 100000, then "new"; each stays where it was first.
  {
    ProgressLog log(path);
    PostedKeys set;
    log.load(&set);
    log.save();
    log.record_batch({keys[3], keys[100000], "new"}, quiet, {7, 8, 9});
  }
  ProgressLog log(path);
  PostedKeys set;
  ASSERT_EQ(log.load(&set), ProgressLog::Loaded::ok);
  EXPECT_EQ(log.key_count(), keys.size() + 4);
  EXPECT_EQ(log.digest_of(keys[100000]), std::uint64_t{8});
  EXPECT_EQ(log.digest_of("new"), std::uint64_t{9});
  log.save();
  EXPECT_EQ(read_file(path), with_new);
  EXPECT_EQ(log.key_count(), keys.size() + 1);
  EXPECT_EQ(read_file(path + ".rows").size(), digest_heading_size + (keys.size() + 1) * digest_record_size);
}

}  // namespace
}  // namespace lodestow
