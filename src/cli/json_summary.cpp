#include "cli/json_summary.h"

#include <cmath>
#include <filesystem>
#include <system_error>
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

// A dashboard that gathers the lines of many hosts and folders cannot tell
// which "data.csv" a relative path meant: files are named from the root.
// The path is made whole as given (no link followed), so it still names
// what the run was told.
std::string absolute(const std::string& path) {
  std::error_code error;
  const std::filesystem::path whole = std::filesystem::absolute(path, error);
  return error ? path : whole.lexically_normal().string();
}

nlohmann::ordered_json optional_path(const std::optional<std::string>& path) {
  return path ? nlohmann::ordered_json(absolute(*path)) : nlohmann::ordered_json(nullptr);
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
      {"status", ending.status_word ? std::string(*ending.status_word)
                                    : std::string(status_name(ending.exit_status, outcome.declined))},
      {"exit_status", ending.exit_status},
      {"version", build::version},
      {"started_at", utc_rfc3339(ending.started_at)},
      {"finished_at", utc_rfc3339(ending.finished_at)},
      {"csv", optional_path(ending.csv)},
      {"server", optional_text(ending.server)},
      {"rows_checked", rows_checked(outcome, ending)},
      {"rows_skipped", outcome.rows_skipped},
      {"rows_changed", outcome.rows_changed},
      {"rows_uploaded", outcome.rows_uploaded},
      {"codes_affected", outcome.codes_affected},
      {"batches_posted", outcome.batches_posted},
      {"batches_repeated", outcome.batches_repeated},
      {"requests", outcome.requests},
      {"retries", outcome.retries},
      {"throttled", outcome.throttled},
      {"progress_log", optional_path(outcome.progress_log)},
  };
  if (ending.report) summary["report"] = absolute(*ending.report);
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
