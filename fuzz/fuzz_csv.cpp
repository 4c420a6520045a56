// The CSV reader and the whole-file checks over arbitrary bytes.
//
// Input: one byte that picks the second key and the mandatory fields, then
// the file's bytes. Every file is read with both delimiters to its end, then
// checked with the key "extended_id" and with the picked key. A file the
// checks reject ends in RunExit with the invalid-file status; any other way
// out is a fault, and so is a file that passes but does not then read back
// as a header and exactly the counted rows. The picked check runs again with
// a fault report: its outcome must be the same, and the report must read
// back as its header line and one line of six values per fault.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <string_view>
#include <vector>

#include "scratch_file.h"
#include "base/run_exit.h"
#include "csv/csv_reader.h"
#include "csv/fault_report.h"
#include "csv/input_file.h"
#include "csv/key_value.h"
#include "csv/row.h"
#include "csv/utf8.h"
#include "csv/validation.h"
#include "base/verbose_log.h"

namespace {

using lodestow::CsvReader;
using lodestow::ReadStatus;

// The file and the readers live as long as the process: each input replaces
// the file's bytes and the readers start again from its first byte. A fresh
// reader per input would cost a megabyte-sized buffer each time, which under
// AddressSanitizer takes most of the time of a run.
struct Fixture {
  fuzz::ScratchFile scratch{"rows.csv"};
  lodestow::InputFile file = open_file(scratch);
  CsvReader comma{file.descriptor(), ','};
  CsvReader semicolon{file.descriptor(), ';'};

  static lodestow::InputFile open_file(const fuzz::ScratchFile& empty_file) {
    empty_file.write({});
    return open_existing(empty_file.path());
  }
  static lodestow::InputFile open_existing(const std::string& path) {
    std::string error;
    lodestow::InputFile opened = lodestow::InputFile::open(path, error);
    FUZZ_CHECK(opened.is_open());
    return opened;
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

struct ReadSummary {
  std::size_t records = 0;
  std::size_t bytes = 0;
  ReadStatus last = ReadStatus::end;
  bool operator==(const ReadSummary&) const = default;
};

// Reads from the first byte to the first record that is not one. Each record
// is non-empty and every value is UTF-8 without NUL, since the reader checks
// the record before it hands out the values.
ReadSummary read_all(CsvReader& reader, std::size_t file_size) {
  ReadSummary summary;
  std::vector<std::string_view> fields;
  reader.rewind();
  for (;;) {
    ReadStatus status = reader.next(fields);
    summary.last = status;
    if (status != ReadStatus::record) break;
    ++summary.records;
    FUZZ_CHECK(!fields.empty());
    for (std::string_view value : fields) {
      FUZZ_CHECK(lodestow::check_text(value) == lodestow::TextFault::none);
      summary.bytes += value.size();
    }
    // Each record takes at least one byte of the file.
    FUZZ_CHECK(summary.records <= file_size);
    FUZZ_CHECK(summary.bytes <= file_size);
  }
  // The reader stays where it stopped: asking again gives the same answer.
  FUZZ_CHECK(reader.next(fields) == summary.last);
  return summary;
}

void read_with_both_delimiters(std::size_t file_size) {
  for (CsvReader* reader : {&fixture().comma, &fixture().semicolon}) {
    ReadSummary first = read_all(*reader, file_size);
    // Unquoting rewrites the buffer in place; after a rewind the same bytes
    // must read the same again.
    FUZZ_CHECK(read_all(*reader, file_size) == first);
  }
}

// The exit status the check ends with; 0 when the file passed.
int validate(const lodestow::InputFile& file, const std::string& key, const std::vector<std::string>& mandatory,
             bool verbose) {
  try {
    lodestow::CheckedFile checked = lodestow::validate_csv(file, key, mandatory, lodestow::VerboseLog(verbose));
    FUZZ_CHECK(checked.header.column_of(key).has_value());
    std::vector<std::string_view> fields;
    FUZZ_CHECK(checked.reader.next(fields) == ReadStatus::record);
    FUZZ_CHECK(fields.size() == checked.header.names().size());
    // What the upload will read: rows that fit the header, each with a key
    // value of its own.
    const std::size_t key_column = *checked.header.column_of(key);
    const bool extended = lodestow::is_extended_id(key);
    std::unordered_set<std::string> keys;
    std::size_t rows = 0;
    for (;;) {
      ReadStatus status = checked.reader.next(fields);
      if (status == ReadStatus::end) break;
      FUZZ_CHECK(status == ReadStatus::record);
      FUZZ_CHECK(checked.header.fits(fields.size()));
      ++rows;
      FUZZ_CHECK(rows <= checked.row_count);
      auto raw = lodestow::value_at(fields, key_column);
      FUZZ_CHECK(raw.has_value());
      auto key_value = lodestow::normalize_key_value(extended, *raw);
      FUZZ_CHECK(key_value.has_value() && !key_value->empty());
      FUZZ_CHECK(keys.emplace(*key_value).second);
    }
    FUZZ_CHECK(rows == checked.row_count);
  } catch (const lodestow::RunExit& exit) {
    FUZZ_CHECK(exit.status() == lodestow::exit_status::invalid_file);
    return exit.status();
  }
  return 0;
}

void check_with_report(const lodestow::InputFile& file, const std::string& key,
                       const std::vector<std::string>& mandatory, int status_without_report) {
  const std::string path = fixture().scratch.path() + ".report";
  int status = 0;
  std::uint64_t faults = 0;
  {
    lodestow::FaultReport report(path);
    try {
      lodestow::validate_csv(file, key, mandatory, lodestow::VerboseLog(false), &report);
    } catch (const lodestow::RunExit& exit) {
      status = exit.status();
    }
    faults = report.fault_count();
  }
  FUZZ_CHECK(status == status_without_report);

  lodestow::InputFile written = Fixture::open_existing(path);
  CsvReader reader(written.descriptor(), ',');
  std::vector<std::string_view> fields;
  FUZZ_CHECK(reader.next(fields) == ReadStatus::record);
  FUZZ_CHECK((fields == std::vector<std::string_view>{"row", "line", "column", "fault", "value", "detail"}));
  std::uint64_t lines = 0;
  for (ReadStatus next; (next = reader.next(fields)) != ReadStatus::end;) {
    FUZZ_CHECK(next == ReadStatus::record);
    FUZZ_CHECK(fields.size() == 6);
    ++lines;
  }
  FUZZ_CHECK(lines == faults);
  ::unlink(path.c_str());
}

const std::string other_keys[] = {"id", "code", "extended_id", "name"};
const std::string field_names[] = {"name", "quantity", "id", "extended_id"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  Fixture& f = fixture();
  f.scratch.write(bytes);
  const lodestow::InputFile& file = f.file;

  read_with_both_delimiters(bytes.size());

  validate(file, "extended_id", {}, false);

  std::vector<std::string> mandatory;
  if ((choice & 0x10) == 0) mandatory.push_back(field_names[(choice >> 2) & 3]);
  if ((choice & 0x20) != 0) mandatory.push_back(field_names[((choice >> 2) + 1) & 3]);
  const std::string& key = other_keys[choice & 3];
  const int status = validate(file, key, mandatory, (choice & 0x40) != 0);
  if ((choice & 0x80) != 0) check_with_report(file, key, mandatory, status);
  return 0;
}
