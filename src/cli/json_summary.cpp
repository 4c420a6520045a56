#include "cli/json_summary.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/console_messages.h"
#include "base/run_exit.h"
#include "generated/build_settings.h"

namespace lodestow {
namespace {

std::string_view status_name(int exit_status, bool declined) {
  switch (exit_status) {
    case exit_status::ok:
      return declined ? "declined" : "completed";
    case exit_status::invalid_file:
      return "invalid";
    case exit_status::usage:
      return "usage";
    case exit_status::log_write:
      return "log_error";
    case exit_status::rows_refused:
      return "partial";
    default:
      if (exit_status::is_interruption(exit_status)) return "interrupted";
      return "failed";  // the service, or an unexpected failure
  }
}

nlohmann::ordered_json failure_of(const RunOutcome& outcome, const RunEnding& ending) {
  if (ending.exit_status == exit_status::ok) return nullptr;
  nlohmann::ordered_json failure = {{"message", ending.failure.value_or("")}};
  // A file not fit to upload: the console's first fault line says what to
  // fix first (the last one may be "Please correct ..."), and how many follow.
  if (ending.exit_status == exit_status::invalid_file && outcome.check.fault_lines > 0) {
    failure["message"] = outcome.check.first_fault;
    failure["faults"] = outcome.check.fault_lines;
    // With a report the console counts every fault of the file: so does this.
    if (outcome.check.report_faults) {
      failure["faults"] = *outcome.check.report_faults;
      failure["rows_with_faults"] = outcome.check.report_rows.value_or(0);
    }
  }
  if (ending.exit_status == exit_status::service && outcome.failed_batch) {
    const FailedBatch& batch = *outcome.failed_batch;
    failure["batch"] = batch.batch;
    failure["first_row"] = batch.first_row;
    failure["last_row"] = batch.last_row;
    failure["http_status"] = batch.http_status ? nlohmann::ordered_json(*batch.http_status) : nullptr;
  }
  return failure;
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// A check that ended the run, or that a signal stopped, counts the rows it
// read up to where it stopped.
std::size_t rows_checked(const RunOutcome& outcome, const RunEnding& ending) {
  const bool check_stopped =
      exit_status::is_interruption(ending.exit_status) && outcome.rows_checked < outcome.check.rows_read;
  if (ending.exit_status == exit_status::invalid_file || check_stopped) return outcome.check.rows_read;
  return outcome.rows_checked;
}

}  // namespace

std::string json_summary(const RunOutcome& outcome, const RunEnding& ending) {
  nlohmann::ordered_json summary = {
      {"status", status_name(ending.exit_status, outcome.declined)},
      {"exit_status", ending.exit_status},
      {"version", build::version},
      {"started_at", utc_rfc3339(ending.started_at)},
      {"finished_at", utc_rfc3339(ending.finished_at)},
      {"csv", optional_text(ending.csv)},
      {"rows_checked", rows_checked(outcome, ending)},
      {"rows_skipped", outcome.rows_skipped},
      {"rows_changed", outcome.rows_changed},
      {"rows_uploaded", outcome.rows_uploaded},
      {"codes_affected", outcome.codes_affected},
      {"batches_posted", outcome.batches_posted},
      {"batches_repeated", outcome.batches_repeated},
      {"requests", outcome.requests},
      {"progress_log", optional_text(outcome.progress_log)},
  };
  if (ending.report) summary["report"] = *ending.report;
  summary["seconds"] = std::round(ending.seconds * 1000) / 1000;
  if (outcome.rejects_file) {
    summary["rows_refused"] = outcome.rows_refused;
    summary["rejects_file"] = *outcome.rejects_file;
  }
  summary["failure"] = failure_of(outcome, ending);
  // Paths and the service's words may hold bytes that are not UTF-8.
  return summary.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace lodestow
