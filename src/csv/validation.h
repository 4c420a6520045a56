#pragma once
// Checks the whole CSV file before anything is sent: the file name, the
// dialect, the header, and every row's shape, key value, key uniqueness and
// mandatory values. A fault the operator can correct is shown as one line
// naming the row (data rows counted from 1, empty lines not counted) and
// ends the run with status 1; empty mandatory values are all listed first.
//
// With a fault report the check goes on through the whole file and writes
// every fault to the report as well; the console shows exactly what it shows
// without one (its first fault that ends the check is its last fault line),
// then one line counting the faults. The exit status is the same either way.
// Without one, a faulty file ends with a line saying that --report lists
// every fault in one pass.
//
// A mandatory name that is not a column of the header makes every row
// report its empty value; one line before the first of them says why, and
// which name of the header was probably meant. The lines for empty values
// are written through the console's buffer of listed lines: a file of a
// million rows gives a million of them.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "csv/csv_reader.h"
#include "csv/fault_report.h"
#include "csv/file_identity.h"
#include "csv/input_file.h"
#include "csv/row.h"
#include "base/verbose_log.h"

namespace lodestow {

struct CheckedFile {
  CsvReader reader;       // rewound to the start of the file, held to the checked length
  Header header;
  std::size_t row_count;  // data rows
  FileIdentity identity;  // the file as it was checked
};

// How far a check got, kept up to date as it goes, so that a check that
// ends the run still tells a script what it read and what it found.
struct CheckTally {
  // Data rows read: up to the row whose fault ended the check, or, with a
  // fault report, every row the check could read.
  std::size_t rows_read = 0;
  std::size_t fault_lines = 0;  // fault lines the console showed
  std::string first_fault;      // the first of them
  // With a fault report: the faults it lists and the rows they are in, as
  // the console's closing line counts them.
  std::optional<std::size_t> report_faults;
  std::optional<std::size_t> report_rows;
};

CheckedFile validate_csv(const InputFile& file, const std::string& key, const std::vector<std::string>& mandatory,
                         const VerboseLog& vlog, FaultReport* report = nullptr, CheckTally* tally = nullptr);

}  // namespace lodestow
