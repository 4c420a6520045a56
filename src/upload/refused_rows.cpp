/*
 * Collects the rows the service refuses, then writes them to the rejects file and, if asked for,
 * the report. add() is called per row and tells whether the run may go on; finish() writes the
 * files once; ending() gives the exit that a run with refused rows closes with. The exits are
 * returned, so the caller chooses when to throw them.
 */
#include "upload/refused_rows.h"

#include <fmt/core.h>

#include <algorithm>

#include "base/atomic_file.h"
#include "base/console_messages.h"
#include "csv/fault_report.h"

namespace lodestow {

RefusedRows::RefusedRows(RejectsFile file, std::size_t max_rejects, std::optional<std::string> report_path,
                         RunOutcome& outcome)
    : file_(std::move(file)), max_rejects_(max_rejects), report_path_(std::move(report_path)), outcome_(outcome) {
  outcome_.rejects_file = file_.path();
}

bool RefusedRows::add(RefusedRow row) {
  if (rows_.size() < rows_shown) {
    print_error(fmt::format("Row {} (line {}) was refused: {}", row.row, row.line, row.answer));
  }
  // The row's fields are read here, before the next statement moves the row away.
  file_.add(row.row, row.record);
  rows_.push_back(std::move(row));
  outcome_.rows_refused = rows_.size();
  // The row that passes the limit is recorded as well: with a limit of 100, the 100th returns true
  // and the 101st false.
  return rows_.size() <= max_rejects_;
}

RunExit RefusedRows::limit_passed() const {
  return RunExit(exit_status::service, fmt::format("The service refused more than {} {}; the run stops.",
                                                   max_rejects_, max_rejects_ == 1 ? "row" : "rows"));
}

void RefusedRows::finish(bool ending_early) {
  if (finished_) return;
  // Set before the writing, so a later call does nothing even if this one throws.
  finished_ = true;
  if (rows_.size() > rows_shown) {
    const std::size_t more = rows_.size() - rows_shown;
    print_error(fmt::format("... and {} more refused {} listed in {}.", more, more == 1 ? "row is" : "rows are",
                            file_.path()));
  }
  try {
    file_.write();
  } catch (const FileWriteError& error) {
    std::string message = fmt::format("Could not write the rejects file {}: {}", file_.path(), error.what());
    // When the run is already ending on another error, that error must reach the caller, so this
    // one is only printed and the report is still tried.
    if (!ending_early) throw RunExit(exit_status::log_write, message);
    print_error(message);
  }
  if (rows_.empty() || !report_path_) return;
  try {
    write_report();
  } catch (const RunExit& error) {
    if (!ending_early) throw;
    print_error(error.what());
  }
}

// The run only posts a file without faults, so the report holds its header
// alone until the refused rows are added.
void RefusedRows::write_report() const {
  // Rows are held in the order they were added, which can differ from file order when batches are
  // answered out of turn. Sorting pointers leaves rows_ as it is and copies no answers.
  std::vector<const RefusedRow*> in_file_order;
  for (const RefusedRow& row : rows_) in_file_order.push_back(&row);
  std::sort(in_file_order.begin(), in_file_order.end(),
            [](const RefusedRow* a, const RefusedRow* b) { return a->row < b->row; });
  FaultReport report(*report_path_);
  for (const RefusedRow* row : in_file_order) report.add({FaultKind::refused, row->row, row->line, "", "", row->answer});
  report.commit();
}

std::optional<RunExit> RefusedRows::ending() const {
  if (rows_.empty()) return std::nullopt;
  if (rows_.size() == 1) {
    return RunExit(exit_status::rows_refused,
                   fmt::format("1 row was refused by the service; it is listed in {}.", file_.path()));
  }
  return RunExit(exit_status::rows_refused, fmt::format("{} rows were refused by the service; they are listed in {}.",
                                                        rows_.size(), file_.path()));
}

}  // namespace lodestow
