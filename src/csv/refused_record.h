#pragma once
// What the check says about a record the reader refused (not UTF-8, a NUL
// byte, too long, a quote left open, a read error): the console's line and
// the report's detail.
#include <cstdint>
#include <string>

#include "csv/csv_reader.h"
#include "csv/fault_report.h"

namespace lodestow {

// A record the reader refused, as the console and the report say it.
struct RefusedRecord {
  FaultKind kind;
  std::string message;  // the console's line
  std::string detail;   // the report's
};

// A data row; row is its number.
RefusedRecord refused_row(ReadStatus status, std::uint64_t row, int read_error);

// The header. The console only says that the file cannot be read as CSV, so
// message stays empty.
RefusedRecord refused_header(ReadStatus status, int read_error);

}  // namespace lodestow
