/*
 * Maps the status of a refused record to a fault kind and its texts, one function for data rows
 * and one for the header. The two switches pair the same statuses with the same kinds, so a status
 * given its own case in one needs it in the other. read_error matters only in the default
 * branches, where it must be an errno value.
 */
#include "csv/refused_record.h"

#include <fmt/core.h>

#include <cstring>

namespace lodestow {

RefusedRecord refused_row(ReadStatus status, std::uint64_t row, int read_error) {
  switch (status) {
    case ReadStatus::unclosed_quote:
      return {FaultKind::unclosed_quote,
              fmt::format("Invalid row {}. A quoted value is not closed before the end of the file.", row),
              "a quoted value is not closed before the end of the file"};
    case ReadStatus::invalid_utf8:
      return {FaultKind::not_utf8, fmt::format("Invalid row {}. The row is not valid UTF-8 text.", row),
              "the row is not valid UTF-8 text; save the file as UTF-8"};
    case ReadStatus::nul_byte:
      return {FaultKind::nul_byte, fmt::format("Invalid row {}. The row contains a NUL byte.", row),
              "the row contains a NUL byte"};
    // Shifting right by 20 divides by 1,048,576, turning bytes into whole MiB; a fraction would be
    // dropped.
    case ReadStatus::too_long:
      return {FaultKind::too_long,
              fmt::format("Invalid row {}. The row is longer than {} MiB.", row, CsvReader::max_record_bytes >> 20),
              fmt::format("the row is longer than {} MiB; nothing after it was read",
                          CsvReader::max_record_bytes >> 20)};
    // Every status without a case above lands here, so call this only for a record that was
    // refused: a successful status would also be reported as a read error.
    default:
      return {FaultKind::read_error, fmt::format("Invalid row {}. The row could not be read from the file.", row),
              fmt::format("the file could not be read: {}", std::strerror(read_error))};
  }
}

RefusedRecord refused_header(ReadStatus status, int read_error) {
  switch (status) {
    case ReadStatus::unclosed_quote:
      return {FaultKind::unclosed_quote, {}, "a quoted value of the header is not closed before the end of the file"};
    case ReadStatus::invalid_utf8:
      return {FaultKind::not_utf8, {}, "the header is not valid UTF-8 text; save the file as UTF-8"};
    case ReadStatus::nul_byte:
      return {FaultKind::nul_byte, {}, "the header contains a NUL byte"};
    case ReadStatus::too_long:
      return {FaultKind::too_long, {},
              fmt::format("the header is longer than {} MiB", CsvReader::max_record_bytes >> 20)};
    default:
      // The text from strerror may sit in a buffer that a later call overwrites; formatting copies
      // it into the returned string at once.
      return {FaultKind::read_error, {}, fmt::format("the file could not be read: {}", std::strerror(read_error))};
  }
}

}  // namespace lodestow
