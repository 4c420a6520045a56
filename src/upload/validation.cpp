#include "upload/validation.h"

#include <fmt/core.h>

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

}  // namespace

CheckedFile validate_csv(const InputFile& file, const std::string& key, const std::vector<std::string>& mandatory,
                         const VerboseLog& vlog) {
  const bool extended = is_extended_id(key);
  KeySet seen;
  std::size_t mandatory_errors = 0;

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
    if (status == ReadStatus::end) break;
    if (status != ReadStatus::record) reject_record(status, i + 1);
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
    if (seen.contains(*key_value)) {
      reject(fmt::format("Invalid row {}. Key value {} is a duplicate.", i + 1, *key_value));
    }
    seen.emplace(*key_value);
    for (std::size_t m = 0; m < mandatory.size(); ++m) {
      auto value = mandatory_columns[m] ? value_at(fields, *mandatory_columns[m]) : std::nullopt;
      if (!value || value->empty()) {
        ++mandatory_errors;
        print_error(fmt::format("Line {} contains empty value in {}", i + 1, mandatory[m]));
      }
    }
  }
  vlog(fmt::format("done validating {} rows", seen.size()));
  if (mandatory_errors > 0) {
    print_line("Please correct the mistake(s) then re-upload.");
    throw RunExit(exit_status::invalid_file);
  }
  reader.rewind();
  return {std::move(reader), std::move(header), seen.size()};
}

}  // namespace lodestow
