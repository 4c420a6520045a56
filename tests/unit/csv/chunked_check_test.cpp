// The check of a large file in chunks, one thread each, must come to
// exactly what the one-thread check comes to: the verdict, every console
// line, the counts a script reads and the fault report. Here small fuzzed
// files are cut into tiny chunks, so that chunk boundaries fall on every
// line of them: inside quoted line ends, between "\r" and "\n", on empty
// lines and next to every kind of fault.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/run_exit.h"
#include "csv/chunked_check.h"
#include "csv/csv_reader.h"
#include "csv/fault_report.h"
#include "csv/input_file.h"
#include "csv/key_fingerprints.h"
#include "csv/validation.h"
#include "support/sandbox.h"

namespace lodestow {
namespace {

enum class Fault {
  none,
  bad_utf8,
  nul_byte,
  surplus_value,
  missing_values,
  empty_key,
  short_key,
  bad_url_key,
  empty_mandatory,
  duplicate_early,
  duplicate_late,
  open_quote_at_end,
};
constexpr std::uint64_t fault_kinds = 12;

std::string key_of(int row) {
  std::string digits = std::to_string(row);
  return "K" + std::string(10 - digits.size(), '0') + digits;
}

// A file of rows in every form the reader accepts, with the given faults in
// random rows. Seeded: each seed is one file.
class FuzzedFile {
 public:
  explicit FuzzedFile(std::uint64_t seed) : random_(seed) {}

  std::string make(const std::vector<Fault>& faults) {
    std::string text = pick(4) == 0 ? "\xEF\xBB\xBF" : "";
    text += "extended_id,batch,note" + line_end();
    const int rows = 12 + pick(24);
    std::vector<Fault> row_faults(static_cast<std::size_t>(rows) + 1, Fault::none);
    for (Fault fault : faults) row_faults[static_cast<std::size_t>(1 + pick(rows))] = fault;
    for (int row = 1; row <= rows; ++row) {
      Fault fault = row_faults[row];
      if (fault == Fault::open_quote_at_end) {
        text += key_of(row) + ",L,\"open to the end" + line_end() + "and further";
        break;
      }
      text += make_row(row, fault) + line_end();
      if (pick(6) == 0) text += line_end();  // an empty line
    }
    return text;
  }

 private:
  int pick(int below) { return static_cast<int>(random_() % static_cast<std::uint64_t>(below)); }

  std::string line_end() {
    static const char* const ends[] = {"\n", "\r\n", "\r"};
    return ends[pick(3)];
  }

  std::string key_for(int row, Fault fault) {
    switch (fault) {
      case Fault::empty_key: return "";
      case Fault::short_key: return "K12";
      case Fault::bad_url_key: return "https://id.example/01";
      case Fault::duplicate_early: return key_of(1 + pick(2));
      case Fault::duplicate_late: return key_of(row - 1);
      default: break;
    }
    switch (pick(5)) {
      case 0: return "https://id.example/01/" + key_of(row) + "/x";
      case 1: return "\"" + key_of(row) + "\"";
      case 2: return "\"" + key_of(row) + "\"Z";  // text after the closing quote is kept
      default: return key_of(row);
    }
  }

  std::string batch_for(int row, Fault fault) {
    if (fault == Fault::empty_mandatory) return "";
    switch (pick(4)) {
      case 0: return "\"L" + line_end() + std::to_string(row) + "\"";
      case 1: return "\"L,\"\"" + std::to_string(row) + "\"\"\"";
      default: return "L-" + std::to_string(row);
    }
  }

  std::string note_for(Fault fault) {
    if (fault == Fault::bad_utf8) return "caf\xE9";
    if (fault == Fault::nul_byte) return std::string("n\0l", 3);
    static const char* const notes[] = {"", "x", "\"two\r\nlines\"", "\"\r\"", "\"say \"\"hi\"\"\"", "Grüße €😀",
                                        "\"\n\n\""};
    return notes[pick(7)];
  }

  std::string make_row(int row, Fault fault) {
    if (fault == Fault::duplicate_late && row == 1) fault = Fault::none;  // no row before it
    std::string text = key_for(row, fault);
    if (fault == Fault::missing_values) return text;
    text += "," + batch_for(row, fault) + "," + note_for(fault);
    if (fault == Fault::surplus_value) text += ",surplus";
    return text;
  }

  std::mt19937_64 random_;
};

struct Outcome {
  int status = 0;
  std::size_t rows = 0;
  std::string out;
  std::string err;
  std::size_t rows_read = 0;
  std::size_t fault_lines = 0;
  std::string first_fault;
  std::string report;
};

Outcome validate(const std::string& csv, const std::string& report_path, bool verbose) {
  Outcome outcome;
  std::string error;
  InputFile file = InputFile::open(csv, error);
  CheckTally tally;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    std::optional<FaultReport> report;
    if (!report_path.empty()) report.emplace(report_path);
    try {
      outcome.rows = validate_csv(file, "extended_id", {"batch"}, VerboseLog(verbose), report ? &*report : nullptr,
                                  &tally)
                         .row_count;
    } catch (const RunExit& exit) {
      outcome.status = exit.status();
    }
  }
  outcome.out = ::testing::internal::GetCapturedStdout();
  outcome.err = ::testing::internal::GetCapturedStderr();
  outcome.rows_read = tally.rows_read;
  outcome.fault_lines = tally.fault_lines;
  outcome.first_fault = tally.first_fault;
  if (!report_path.empty()) outcome.report = testing::read_file(report_path);
  return outcome;
}

// Verbose lines begin with the time of day; the rest must match.
std::string without_times(const std::string& text) {
  std::string kept;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line[0] >= '0' && line[0] <= '9' && line.find(' ') != std::string::npos) {
      line = line.substr(line.find(' '));
    }
    kept += line + "\n";
    at = end + 1;
  }
  return kept;
}

void expect_same(const Outcome& chunked, const Outcome& one_thread) {
  EXPECT_EQ(chunked.status, one_thread.status);
  EXPECT_EQ(chunked.rows, one_thread.rows);
  EXPECT_EQ(without_times(chunked.out), without_times(one_thread.out));
  EXPECT_EQ(without_times(chunked.err), without_times(one_thread.err));
  EXPECT_EQ(chunked.rows_read, one_thread.rows_read);
  EXPECT_EQ(chunked.fault_lines, one_thread.fault_lines);
  EXPECT_EQ(chunked.first_fault, one_thread.first_fault);
  EXPECT_EQ(chunked.report, one_thread.report);
}

// What the chunks alone make of a file: clean, and how many rows.
ChunkedCheck chunks_of(const std::string& csv, const Chunking& chunking) {
  std::string error;
  InputFile file = InputFile::open(csv, error);
  CsvReader reader(file.descriptor(), ',');
  Fields fields;
  EXPECT_EQ(reader.next(fields), ReadStatus::record);
  const Header header(fields);
  const std::vector<std::optional<std::size_t>> mandatory{header.column_of("batch")};
  const RowBytes bytes{file.descriptor(), ',', reader.position(), testing::read_file(csv).size()};
  return check_in_chunks(bytes, {header, 0, true, mandatory}, chunking);
}

// Keys that share their first two characters share a fingerprint, so that
// chunks compare their keys by reading rows again.
KeyFingerprints::Hash coarse_hash(std::string_view key) {
  return std::hash<std::string_view>{}(key.substr(0, 2));
}

TEST(ChunkedCheck, TellsExactlyWhatTheOneThreadCheckTells) {
  testing::TempDir dir;
  const std::string csv = dir.file("data.csv");
  // Without looking ahead, chunks start at every line end, also inside quoted
  // values. One chunk of the whole file finds repeated keys among its own rows.
  const std::vector<Chunking> cuts = {{2, 1, false}, {2, 1, true},       {3, 11, false},
                                      {2, 50, true}, {2, 1 << 20, true}, {1, 1 << 20, true}};
  int clean_files = 0;
  for (std::uint64_t seed = 1; seed <= 2 * 2 * (fault_kinds - 1); ++seed) {
    // Every other file has a fault, each kind in turn; some have a second one.
    std::vector<Fault> faults;
    if (seed % 2 == 0) faults.push_back(static_cast<Fault>(1 + seed / 2 % (fault_kinds - 1)));
    if (seed % 4 == 0) faults.push_back(static_cast<Fault>(1 + seed / 4 % (fault_kinds - 1)));
    const std::string text = FuzzedFile(seed).make(faults);
    testing::write_file(csv, text);
    const bool coarse = seed % 5 == 0;
    KeyFingerprints::use_hash_for_testing(coarse ? coarse_hash : nullptr);
    const bool with_report = seed % 2 == 0;
    const bool verbose = seed % 7 == 0;
    const std::string report = with_report ? dir.file("report.csv") : "";

    use_chunking_for_testing(not_in_chunks);
    const Outcome one_thread = validate(csv, report, verbose);
    if (one_thread.status == 0) ++clean_files;
    for (const Chunking& cut : cuts) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << cut.threads << " threads, chunks of "
                                      << cut.chunk_bytes << " bytes" << (cut.look_ahead ? " looking ahead" : "")
                                      << ", file:\n" << text);
      use_chunking_for_testing(cut);
      expect_same(validate(csv, report, verbose), one_thread);
      // A clean file is told clean by the chunks themselves, not left to one thread.
      if (one_thread.status == 0) {
        const ChunkedCheck chunked = chunks_of(csv, cut);
        EXPECT_EQ(chunked.verdict, ChunkedVerdict::clean);
        EXPECT_EQ(chunked.rows, one_thread.rows);
      }
    }
  }
  use_chunking_for_testing(std::nullopt);
  KeyFingerprints::use_hash_for_testing(nullptr);
  EXPECT_GE(clean_files, 18);  // the fuzzing makes clean files as well as faulty ones
}

}  // namespace
}  // namespace lodestow
