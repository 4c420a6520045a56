/*
 * Takes a parsed command line to a running upload: it opens the input, settles the file paths and
 * credentials, shows the banner and hands everything to DataGenerator. Opening comes first, so an
 * input that cannot be used ends the run before a question is asked. The options are a private
 * copy that each step completes for the next one, which makes the order of the calls in
 * run_command matter.
 */
#include "cli/command.h"

#include <fmt/core.h>

#include "base/ascii_case.h"
#include "cli/banner.h"
#include "cli/credentials.h"
#include "cli/run_files.h"
#include "base/console_messages.h"
#include "base/prompt.h"
#include "base/run_exit.h"
#include "upload/data_generator.h"
#include "csv/input_file.h"

namespace lodestow {
namespace {

constexpr std::string_view no_terminal_for_credentials =
    "to run without a terminal, give --token, --token-file, LODESTOW_TOKEN or LODESTOW_TOKEN_FILE, or --user and "
    "--password (or LODESTOW_USER and LODESTOW_PASSWORD).";

// Without a token, a missing e-mail or password is asked for; a token
// suppresses both questions, whatever else is given. A validate-only run
// logs in nowhere and asks nothing.
void ask_for_missing_credentials(Options& o) {
  if (o.dry_run || !missing(o.token)) return;
  if (!missing(o.user) && !missing(o.password)) return;
  if (missing(o.user)) {
    o.user = ask("Email on the system", Echo::shown, no_terminal_for_credentials);
    // Typed values arrive after take_credentials has done its checks, so they need their own.
    check_typed_credential(*o.user, "the e-mail typed");
  }
  if (missing(o.password)) {
    o.password = ask("Your password", Echo::hidden, no_terminal_for_credentials);
    check_typed_credential(*o.password, "the password typed");
  }
}

// "lots/data.csv" lists its refused rows in "lots/data.rejects.csv".
std::string default_rejects_path(const std::string& csv_path) {
  constexpr std::string_view suffix = ".csv";
  // The length test comes first because the subtraction would wrap for a path shorter than the
  // suffix. Without the suffix the whole path is the stem: "lots.txt" gives
  // "lots.txt.rejects.csv".
  const bool ends_in_csv =
      csv_path.size() >= suffix.size() && ascii_lower(csv_path.substr(csv_path.size() - suffix.size())) == suffix;
  const std::string stem = ends_in_csv ? csv_path.substr(0, csv_path.size() - suffix.size()) : csv_path;
  return stem + ".rejects.csv";
}

ResumeAnswer resume_answer_of(const Options& o) {
  // Resume wins when both flags are set; with neither, the answer is left to a question.
  if (o.resume) return ResumeAnswer::resume;
  if (o.restart) return ResumeAnswer::restart;
  return ResumeAnswer::ask;
}

// The run's settings beyond the nine values it is constructed with, all
// taken from the options here.
RunOptions run_options_of(const Options& o, RunOutcome& outcome) {
  RunOptions settings;
  settings.dry_run = o.dry_run;
  settings.cacert = o.cacert;
  settings.report = o.report;
  settings.parallel = static_cast<std::size_t>(o.parallel);
  settings.throttle_timeout = std::chrono::seconds(o.throttle_timeout);
  settings.retry_for = std::chrono::seconds(o.retry_for);
  settings.credential_source = o.credential_source;
  settings.resume_answer = resume_answer_of(o);
  settings.keep_going = o.keep_going;
  // A rejects path given without keep_going is not passed on.
  if (o.keep_going) settings.rejects = o.rejects;
  settings.max_rejects = static_cast<std::size_t>(o.max_rejects);
  // The run gets a pointer to the caller's object, which must outlive it.
  settings.outcome = &outcome;
  return settings;
}

}  // namespace

void run_command(Options o, RunOutcome& outcome) {
  if (o.quiet) set_quiet();
  std::string open_error;
  InputFile csv = InputFile::open(o.csv, open_error);
  if (!csv.is_open() && open_error == InputFile::not_regular_file) {
    throw RunExit(exit_status::usage,
                  fmt::format("Usage error: --csv {} is not a regular file; a pipe or device cannot be read twice "
                              "(checked, then posted).",
                              o.csv));
  }
  if (!csv.is_open()) {
    throw RunExit(exit_status::usage, fmt::format("Usage error: cannot open --csv {}: {}", o.csv, open_error));
  }
  const std::string log_path = o.logfile ? *o.logfile : o.csv + ".log";
  // Filled in before the coincidence check, the banner and run_options_of, which all take the
  // options with this path in place.
  if (o.keep_going && !o.rejects) o.rejects = default_rejects_path(o.csv);
  refuse_files_that_coincide(csv, o, log_path);
  take_credentials(o);
  // Has to stand between its neighbours: the token may only just have come from a file or the
  // environment, and the prompts must see what is left.
  keep_credential_in_force(o);
  ask_for_missing_credentials(o);

  if (!is_quiet()) print_banner(o, log_path);
  RunOptions settings = run_options_of(o, outcome);
  // The user and token are moved out here, so the banner, which shows them, has to be printed
  // earlier.
  DataGenerator run(std::move(csv), o.logfile, o.server, std::move(o.password), std::move(o.user),
                    std::move(o.token), o.key, o.mandatory, o.verbose, std::move(settings));
  run.process();
}

}  // namespace lodestow
