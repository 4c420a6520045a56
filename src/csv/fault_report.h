#pragma once
// The fault report: every fault of the checked file as one line of CSV, in
// file order, so the owner of the file can fix it from a list in a
// spreadsheet instead of one run per fault.
//
//   row,line,column,fault,value,detail
//
// Lines are written as the check finds them, through a small buffer, so
// millions of faults cost no memory. They go to a staged file that takes the
// report's name only when the check is over: a report is always whole, and a
// run stopped halfway leaves the previous report as it was.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_file.h"

namespace lodestow {

enum class FaultKind {
  header,
  shape,
  key_missing,
  key_short,
  key_bad_url,
  key_duplicate,
  mandatory_empty,
  mandatory_not_a_column,
  not_utf8,
  nul_byte,
  too_long,
  unclosed_quote,
  read_error,
  refused,  // a row the service refused while posting (--keep-going)
};

struct Fault {
  FaultKind kind;
  std::uint64_t row = 0;       // the data-row number; 0 for the header or the file as a whole
  std::uint64_t line = 1;      // the line of the file where that row begins
  std::string_view column;     // the column concerned; empty for the row's shape or encoding
  std::string_view value;      // the offending value as read; cut to 200 characters when written
  std::string_view detail;     // the rule in plain words
};

class FaultReport {
 public:
  // Creates the staged file; raises RunExit (status 4) naming the path when
  // it cannot, before anything is checked or sent.
  explicit FaultReport(std::string path);

  void add(const Fault& fault);

  // Puts the report in place under its name; RunExit (status 4) on failure.
  void commit();

  const std::string& path() const { return path_; }
  std::uint64_t fault_count() const { return fault_count_; }
  // Data rows with at least one fault.
  std::uint64_t row_count() const { return row_count_; }

 private:
  [[noreturn]] void cannot_write(const std::string& reason) const;

  std::string path_;
  std::optional<StagedFile> file_;
  std::string line_;
  std::uint64_t fault_count_ = 0;
  std::uint64_t row_count_ = 0;
  std::uint64_t last_row_ = 0;
};

}  // namespace lodestow
