// The duplicate check keeps fingerprints, not keys. Two keys that share a
// fingerprint must neither refuse a file nor hide a real duplicate: the
// earlier rows are read again and their real values decide. Here every key
// (or two chosen keys) is forced to one fingerprint, and the check must come
// to exactly the verdict, rows, lines and report of the real fingerprints.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/run_exit.h"
#include "csv/fault_report.h"
#include "csv/input_file.h"
#include "csv/key_fingerprints.h"
#include "csv/validation.h"
#include "support/sandbox.h"

namespace lodestow {
namespace {

KeyFingerprints::Hash same_for_every_key(std::string_view) { return 0x0123456789ABCDEFULL; }

// Two distinct keys of the files below share one fingerprint; all others keep their own.
KeyFingerprints::Hash same_for_two_keys(std::string_view key) {
  if (key == "K0000000007" || key == "K0000000250") return 0x0123456789ABCDEFULL;
  return std::hash<std::string_view>{}(key);
}

struct Verdict {
  int status = 0;
  std::size_t rows = 0;
  std::string report;
};

Verdict check(const std::string& csv, const std::string& report_path, KeyFingerprints::HashFunction hash) {
  KeyFingerprints::use_hash_for_testing(hash);
  Verdict verdict;
  std::string error;
  InputFile file = InputFile::open(csv, error);
  {
    FaultReport report(report_path);
    try {
      verdict.rows = validate_csv(file, "extended_id", {"batch"}, VerboseLog(false), &report).row_count;
    } catch (const RunExit& exit) {
      verdict.status = exit.status();
    }
  }
  KeyFingerprints::use_hash_for_testing(nullptr);
  verdict.report = testing::read_file(report_path);
  return verdict;
}

std::string plain_row(int row) {
  return "K" + std::string(10 - std::to_string(row).size(), '0') + std::to_string(row) + ",L-" + std::to_string(row) +
         ",x\n";
}

// Rows over several blocks of the check, with the things that move rows
// and lines apart: quoted line ends, empty lines, refused rows, URL keys.
std::string rows_without_duplicates() {
  std::string text = "extended_id,batch,note\n";
  for (int row = 1; row <= 400; ++row) {
    if (row == 3) {
      text += "\"K0000000003\",L-3,\"two\nlines\"\n\n";
    } else if (row == 7) {
      text += "https://id.example/01/K0000000007/x,L-7,x\n";
    } else if (row == 130) {
      text += "K0000000130,L-\xFF,x\n";  // not UTF-8: refused, its key never held
    } else {
      text += plain_row(row);
    }
  }
  return text;
}

TEST(DuplicateCheck, SharedFingerprintsChangeNoVerdict) {
  const std::string clean = rows_without_duplicates();
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a file whose keys are all distinct", clean},
      {"a duplicate of a URL key, blocks later", clean + "K0000000007,L-401,x\n"},
      {"a duplicate within the block of its first row", clean + plain_row(399)},
      {"the key of a refused row is no duplicate", clean + "K0000000130,L-401,x\n" + plain_row(1)},
      {"a duplicate of a row with a quoted line end", clean + "K0000000003,L-401,x\n" + plain_row(250)},
  };
  testing::TempDir dir;
  const std::string csv = dir.file("data.csv");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_file(csv, c.text);
    const Verdict real = check(csv, dir.file("real.csv"), nullptr);
    const Verdict all_shared = check(csv, dir.file("shared.csv"), same_for_every_key);
    const Verdict two_shared = check(csv, dir.file("two.csv"), same_for_two_keys);
    EXPECT_EQ(all_shared.status, real.status);
    EXPECT_EQ(all_shared.rows, real.rows);
    EXPECT_EQ(all_shared.report, real.report);
    EXPECT_EQ(two_shared.status, real.status);
    EXPECT_EQ(two_shared.report, real.report);
  }
}

TEST(DuplicateCheck, FindsTheFirstRowOfAKeyThroughASharedFingerprint) {
  testing::TempDir dir;
  const std::string csv = dir.file("data.csv");
  testing::write_file(csv, rows_without_duplicates() + "K0000000250,L-401,x\nK0000000007,L-402,x\n");
  const Verdict verdict = check(csv, dir.file("report.csv"), same_for_two_keys);
  EXPECT_EQ(verdict.status, exit_status::invalid_file);
  // Row 3 spans two lines and an empty line follows it: row N stands on line N + 3.
  EXPECT_NE(verdict.report.find("401,404,extended_id,key_duplicate,K0000000250,first seen in row 250 (line 253)\n"),
            std::string::npos)
      << verdict.report;
  EXPECT_NE(verdict.report.find("402,405,extended_id,key_duplicate,K0000000007,first seen in row 7 (line 10)\n"),
            std::string::npos)
      << verdict.report;
}

TEST(KeyFingerprints, FindsEveryKeyAndKeepsFewBytesPerKey) {
  // Room made ahead for the keys (at the start, or after some were put)
  // changes neither what is found nor the bytes per key.
  struct Expectation {
    std::uint64_t after_keys;
    std::uint64_t keys;
  };
  for (const Expectation expectation : {Expectation{0, 0}, Expectation{0, 200000}, Expectation{1000, 200000}}) {
    SCOPED_TRACE(::testing::Message() << "expecting " << expectation.keys << " after " << expectation.after_keys);
    KeyFingerprints keys;
    std::vector<std::uint64_t> blocks;
    for (std::uint64_t i = 0; i < 200000; ++i) {
      if (i == expectation.after_keys && expectation.keys > 0) keys.expect(expectation.keys);
      const auto hash = KeyFingerprints::hash_of("key" + std::to_string(i));
      keys.candidates(hash, blocks);
      ASSERT_TRUE(blocks.empty() || blocks.back() <= i / 64);
      keys.insert(hash, i / 64);
    }
    // Every key is still found where it was put, through every growth.
    for (std::uint64_t i = 0; i < 200000; ++i) {
      keys.candidates(KeyFingerprints::hash_of("key" + std::to_string(i)), blocks);
      ASSERT_NE(std::find(blocks.begin(), blocks.end(), i / 64), blocks.end()) << i;
    }
    EXPECT_EQ(keys.size(), 200000u);
    // 16 bytes per key at most, beyond the segments' first pages.
    EXPECT_LE(keys.memory_bytes(), 200000u * 16 + 8u * 8192 + 4096);
  }
}

}  // namespace
}  // namespace lodestow
