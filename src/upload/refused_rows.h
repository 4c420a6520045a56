#pragma once
// The rows the service refused in a --keep-going run: each is shown as it is
// found (the first ten), counted, listed in the rejects file and, with
// --report, in the report. Past --max-rejects the run stops: a service that
// refuses everything (a wrong data key, a schema change) then costs a
// bounded number of requests.
//
// The files are written when the run ends, however it ends, so a rejects
// file never lists rows of another night.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/run_exit.h"
#include "csv/rejects_file.h"
#include "upload/run_outcome.h"

namespace lodestow {

struct RefusedRow {
  std::size_t row = 0;     // the data-row number
  std::uint64_t line = 0;  // the line of the file where it begins
  RecordSpan record;
  std::string answer;      // "HTTP 400: ...", secrets hidden, cut to 200 characters
};

class RefusedRows {
 public:
  static constexpr std::size_t rows_shown = 10;

  RefusedRows(RejectsFile file, std::size_t max_rejects, std::optional<std::string> report_path, RunOutcome& outcome);

  // Lists a row and shows it (the first rows_shown). Returns false once more
  // rows were refused than allowed: the caller stops the run with limit_passed().
  bool add(RefusedRow row);
  RunExit limit_passed() const;

  // When the posting ends, however it ends: "... and N more refused rows are
  // listed in FILE." when not all were shown, and the files written. A file
  // that cannot be written raises RunExit (status 4) unless the run is
  // already ending for another reason (ending_early), when the line alone is
  // shown.
  void finish(bool ending_early);

  // After the summary: the run's end with status 6 when rows were refused.
  std::optional<RunExit> ending() const;

  std::size_t count() const { return rows_.size(); }

 private:
  void write_report() const;

  RejectsFile file_;
  std::size_t max_rejects_;
  std::optional<std::string> report_path_;
  RunOutcome& outcome_;
  std::vector<RefusedRow> rows_;
  bool finished_ = false;
};

}  // namespace lodestow
