#include "upload/data_generator.h"

#include <fmt/core.h>

#include "base/ascii_case.h"
#include "base/console_messages.h"
#include "base/counted.h"
#include "base/prompt.h"
#include "base/run_exit.h"
#include "base/token_preview.h"
#include "base/atomic_file.h"
#include "csv/key_value.h"
#include "csv/fault_report.h"
#include "upload/posting.h"
#include "csv/validation.h"

namespace lodestow {
namespace {

// The answer to the resume question, lower-cased: given in advance, or read.
std::string resume_choice(ResumeAnswer answer) {
  switch (answer) {
    case ResumeAnswer::resume:
      return "r";
    case ResumeAnswer::restart:
      return "d";
    case ResumeAnswer::ask:
      break;
  }
  return ascii_lower(ask("What would you like to do?", Echo::shown,
                         "give --resume or --restart to answer it in advance."));
}

}  // namespace

DataGenerator::DataGenerator(InputFile csv, const std::optional<std::string>& logfile_path,
                             const std::string& server_host, std::optional<std::string> password_value,
                             std::optional<std::string> user_value, std::optional<std::string> token_value,
                             std::string data_key, std::vector<std::string> mandatory_names, bool verbose_on,
                             RunOptions options)
    : file(std::move(csv)),
      key(std::move(data_key)),
      mandatory(std::move(mandatory_names)),
      logfile(logfile_path ? *logfile_path : file.name() + ".log"),
      chunk_size(100),
      token(std::move(token_value)),
      user(std::move(user_value)),
      password(std::move(password_value)),
      vlog_(verbose_on),
      server(server_host, connections_, options.cacert),
      dry_run(options.dry_run),
      report_path(std::move(options.report)),
      parallel(options.parallel),
      throttle_timeout_(options.throttle_timeout),
      resume_answer_(options.resume_answer),
      keep_going_(options.keep_going),
      rejects_path_(std::move(options.rejects)),
      max_rejects_(options.max_rejects),
      log_data(logfile),
      outcome_(options.outcome != nullptr ? options.outcome : &own_outcome_) {
  server.set_retry_window(options.retry_for);
  server.set_credential_source(options.credential_source);
  vlog(fmt::format("Setting server to {}", server.shown_url()));
}

void DataGenerator::process() {
  if (is_extended_id(key)) chunk_size = 1000;
  _validate();
  outcome_->rows_checked = row_total;
  if (dry_run) {
    // Quiet with the JSON line, a clean file says nothing: the line is what a cron job mails.
    if (!(is_quiet() && results_go_to_stderr())) {
      print_success(fmt::format("{} fit to upload.", counted(row_total, "row is", "rows are")));
    }
    return;
  }
  outcome_->progress_log = logfile;
  _open_log();
  try {
    _login_or_uat(token, user, password);
  } catch (...) {
    outcome_->retries += static_cast<std::size_t>(server.retries());
    throw;
  }
  outcome_->retries += static_cast<std::size_t>(server.retries());
  _prepare_log();
  _post_batches();
}

void DataGenerator::_validate() {
  std::optional<FaultReport> report;
  if (report_path) report.emplace(*report_path);
  CheckedFile checked = validate_csv(file, key, mandatory, vlog_, report ? &*report : nullptr, &outcome_->check);
  reader.emplace(std::move(checked.reader));
  header.emplace(std::move(checked.header));
  row_total = checked.row_count;
  checked_identity = checked.identity;
}

void DataGenerator::_login_or_uat(const std::optional<std::string>& token_value,
                                  const std::optional<std::string>& user_value,
                                  const std::optional<std::string>& password_value) {
  if (std::string trust = server.trust_description(); !trust.empty()) vlog(trust);
  if (std::string proxy = server.proxy_description(); !proxy.empty()) vlog(proxy);
  if (token_value && !token_value->empty()) {
    vlog("Logging in with token " + token_preview(*token_value));
    server.uat_login(*token_value);
  } else {
    vlog("Logging in with credentials " + user_value.value_or(""));
    server.login(user_value.value_or(""), password_value.value_or(""));
  }
}

// Before login: the run takes the log for itself, and a log that cannot be
// read stops the run before anything is asked or sent. What was read is
// shown after login, in _prepare_log.
void DataGenerator::_open_log() {
  std::vector<std::string> kept = {file.name()};
  if (report_path) kept.push_back(*report_path);
  if (rejects_path_) kept.push_back(*rejects_path_);
  log_data.lock(kept);
  loaded_log = log_data.load(&posted_keys);
  loaded_sends_ = sends_.load();
}

void DataGenerator::_prepare_log() {
  switch (loaded_log) {
    case ProgressLog::Loaded::absent:
      break;
    case ProgressLog::Loaded::unreadable: {
      const std::string aside = log_data.keep_aside();
      print_error("Could not read logfile, using empty log.");
      print_error(fmt::format("Its content was kept as {}.", aside));
      log_data.reset();
      break;
    }
    case ProgressLog::Loaded::cut_short:
      print_error(fmt::format("The progress log was cut short; its {} kept.",
                              counted(log_data.key_count(), "complete entry is", "complete entries are")));
      _set_damaged_digests_aside();
      _ask_about_log();
      break;
    case ProgressLog::Loaded::ok:
      _set_damaged_digests_aside();
      _ask_about_log();
      break;
  }
  _count_recorded_sends();
  vlog(fmt::format("writing log_data ({}) to the logfile ", log_data.member_count()));
  log_data.save();
  vlog("log_data saved");
}

// The record of sends holds the digests of the last batches taken, which
// the digest file may lack, and the sends an earlier run left unsettled.
void DataGenerator::_count_recorded_sends() {
  if (loaded_sends_ == SendRecord::Loaded::damaged) {
    const std::string aside = log_data.keep_sends_aside();
    print_error(fmt::format("Could not read the record of sends {}, repeating none; its content was kept as {}.",
                            log_data.sends_path_shown(), aside));
    return;
  }
  if (!sends_.holds_sends()) return;
  sends_.count_settled(posted_keys);
  sends_.count_unsettled(posted_keys);
  log_data.digests_changed();
}

// Without its digests the log is read as before they existed: every row in
// it counts as unchanged.
void DataGenerator::_set_damaged_digests_aside() {
  if (log_data.digests_loaded() != RowDigests::Loaded::damaged) return;
  const std::string aside = log_data.keep_digests_aside();
  print_error(fmt::format("Could not read the row digests {}, using none; its content was kept as {}.",
                          log_data.digest_path_shown(), aside));
}

void DataGenerator::_ask_about_log() {
  // A quiet run whose answer was given in advance (a nightly job) shows
  // neither the question nor the answer: they would be mailed every night.
  const bool shown = !(is_quiet() && resume_answer_ != ResumeAnswer::ask);
  if (shown) {
    print_line(std::string(56, '-'));
    // A key sent again is in the log twice until the next whole-file write.
    print_line(fmt::format(" LOG FILE EXISTS: {}  ({} rows already processed).", logfile, posted_keys.size()));
    print_line("\t r: run with existing logfile");
    print_line("\t d: delete logfile and process all items");
    print_line("\t x: exit");
    print_line(std::string(55, '-'));
  }
  std::string answer = resume_choice(resume_answer_);
  if (answer == "d") {
    if (shown) print_success("Delete logfile and proceed with full upload.");
    log_data.reset();
    log_data.renew_epochs();
    posted_keys.clear();
  } else if (answer == "r") {
    if (shown) {
      print_success("Continue uploading using the logfile, previously uploaded items will not be processed.");
    }
  } else {
    print_line("Exit script, no changes will be made to your data.");
    outcome_->declined = true;
    throw RunExit(exit_status::ok);
  }
}

void DataGenerator::_post_batches() {
  std::optional<KeepGoing> keep_going;
  if (keep_going_) keep_going = KeepGoing{rejects_path_.value_or(""), max_rejects_, report_path, file.descriptor()};
  post_batches({*reader, *header, key, chunk_size, server, connections_, log_data, posted_keys, vlog_,
                *checked_identity, row_total, *outcome_, parallel, throttle_timeout_, keep_going ? &*keep_going : nullptr,
                file.name(), server.retry_window(), &sends_});
}

}  // namespace lodestow
