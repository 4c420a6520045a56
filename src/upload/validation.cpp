#include "upload/validation.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>

#include "service/console_messages.h"
#include "service/interrupt.h"
#include "service/run_exit.h"
#include "upload/csv_dialect.h"
#include "upload/key_set.h"
#include "upload/key_value.h"
#include "upload/utf8.h"

namespace lodestow {
namespace {

constexpr std::size_t min_extended_id_length = 9;

[[noreturn]] void reject(const std::string& message) {
  print_error(message);
  throw RunExit(exit_status::invalid_file);
}

[[noreturn]] void reject_unreadable(const InputFile& file) {
  reject(fmt::format("Oops, could not read {} as a valid *.csv file.", file.name()));
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

[[noreturn]] void reject_record(ReadStatus status, std::size_t row_number) {
  switch (status) {
    case ReadStatus::unclosed_quote:
      reject(fmt::format("Invalid row {}. A quoted value is not closed before the end of the file.", row_number));
    case ReadStatus::invalid_utf8:
      reject(fmt::format("Invalid row {}. The row is not valid UTF-8 text.", row_number));
    case ReadStatus::nul_byte:
      reject(fmt::format("Invalid row {}. The row contains a NUL byte.", row_number));
    case ReadStatus::too_long:
      reject(fmt::format("Invalid row {}. The row is longer than {} MiB.", row_number,
                         CsvReader::max_record_bytes >> 20));
    default:
      reject(fmt::format("Invalid row {}. The row could not be read from the file.", row_number));
  }
}

// After this many rows the file's row count is estimated from their
// average length, and the key set is sized for it in one step.
// The estimate is capped so that a file whose first rows are unusually
// short cannot make the set reserve more than it could ever need at once;
// beyond the cap it grows as it fills.
constexpr std::size_t key_set_sizing_rows = 4096;
constexpr double max_reserved_keys = 8'000'000;

std::size_t estimated_rows(const InputFile& file, std::uint64_t bytes_read, std::size_t rows_read) {
  struct stat info {};
  if (::fstat(file.descriptor(), &info) != 0 || bytes_read == 0) return rows_read;
  double rows = static_cast<double>(info.st_size) * static_cast<double>(rows_read) / static_cast<double>(bytes_read);
  return static_cast<std::size_t>(std::min(rows * 1.05, max_reserved_keys));
}

struct Dialect {
  char delimiter;
};

Dialect detect_dialect(const InputFile& file, const VerboseLog& vlog) {
  vlog("checking first line of CSV file");
  FirstLine first = read_first_line(file.descriptor(), CsvReader::max_record_bytes);
  if (!first.read_ok || check_text(first.text) != TextFault::none) reject_unreadable(file);
  auto delimiter = detect_delimiter(first.text);
  if (!delimiter) reject_unreadable(file);
  return {*delimiter};
}

// The last checks of a row (uniqueness, then its mandatory values) wait
// until the next row has been read: the key's slot in the set is fetched
// from memory meanwhile. Messages keep their order, since a row's pending
// checks always run before anything is said about the row after it.
class PendingChecks {
 public:
  PendingChecks(KeySet& seen, const std::vector<std::string>& mandatory) : seen_(seen), mandatory_(mandatory) {}

  void hold(std::size_t row_number, std::string_view key_value) {
    row_number_ = row_number;
    key_.assign(key_value);
    hash_ = KeySet::hash_of(key_);
    seen_.prefetch(hash_);
    empty_mandatory_.clear();
  }
  void empty_mandatory_value(std::size_t index) { empty_mandatory_.push_back(index); }

  void run() {
    if (row_number_ == 0) return;
    if (!seen_.insert(key_, hash_)) {
      reject(fmt::format("Invalid row {}. Key value {} is a duplicate.", row_number_, key_));
    }
    for (std::size_t m : empty_mandatory_) {
      print_error(fmt::format("Line {} contains empty value in {}", row_number_, mandatory_[m]));
    }
    mandatory_errors_ += empty_mandatory_.size();
    row_number_ = 0;
  }

  std::size_t mandatory_errors() const { return mandatory_errors_; }

 private:
  KeySet& seen_;
  const std::vector<std::string>& mandatory_;
  std::size_t row_number_ = 0;  // 0: nothing held
  std::string key_;
  std::uint64_t hash_ = 0;
  std::vector<std::size_t> empty_mandatory_;
  std::size_t mandatory_errors_ = 0;
};

}  // namespace

CheckedFile validate_csv(const InputFile& file, const std::string& key, const std::vector<std::string>& mandatory,
                         const VerboseLog& vlog) {
  const bool extended = is_extended_id(key);
  KeySet seen;
  PendingChecks pending(seen, mandatory);

  if (!file.name().ends_with(".csv")) reject(fmt::format("{} is not a valid *.csv file.", file.name()));

  Dialect dialect = detect_dialect(file, vlog);
  vlog("converting header of CSV file");
  CsvReader reader(file.descriptor(), dialect.delimiter);
  reader.rewind();
  Fields fields;
  if (reader.next(fields) != ReadStatus::record) reject_unreadable(file);
  Header header(fields);

  vlog("Test header row");
  auto key_column = header.column_of(key);
  if (!key_column) reject(fmt::format("The csv header row doesn't contain your key: {}", key));

  std::vector<std::optional<std::size_t>> mandatory_columns;
  for (const auto& name : mandatory) mandatory_columns.push_back(header.column_of(name));

  vlog("testing all rows to match header and ensure key is unique");
  for (std::size_t i = 0;; ++i) {
    ReadStatus status = reader.next(fields);
    pending.run();
    if (status == ReadStatus::end) break;
    if (status != ReadStatus::record) reject_record(status, i + 1);
    if (i == key_set_sizing_rows) seen.reserve(estimated_rows(file, reader.position(), i));
    if (i % 1000 == 1) {
      vlog(fmt::format("checking row {}", i));
      if (interrupt_requested()) throw RunExit(exit_status::interrupted, "Aborted.");
    }
    if (!header.fits(fields.size())) {
      reject(fmt::format("Invalid row {}. Make sure the values correspond to the header", i + 1));
    }
    auto raw = value_at(fields, *key_column);
    if (!raw || raw->empty() || (extended && character_count(*raw) < min_extended_id_length)) {
      reject(fmt::format("Invalid row {}. Key value is invalid/missing.", i + 1));
    }
    auto key_value = normalize_key_value(extended, *raw);
    // A URL whose key piece is empty names no code either.
    if (!key_value || key_value->empty()) {
      reject(fmt::format("Invalid row {}. A bad key value has been detected: {}", i + 1, *raw));
    }
    pending.hold(i + 1, *key_value);
    for (std::size_t m = 0; m < mandatory.size(); ++m) {
      auto value = mandatory_columns[m] ? value_at(fields, *mandatory_columns[m]) : std::nullopt;
      if (!value || value->empty()) pending.empty_mandatory_value(m);
    }
  }
  vlog(fmt::format("done validating {} rows", seen.size()));
  if (pending.mandatory_errors() > 0) {
    print_line("Please correct the mistake(s) then re-upload.");
    throw RunExit(exit_status::invalid_file);
  }
  reader.rewind();
  return {std::move(reader), std::move(header), seen.size()};
}

}  // namespace lodestow
