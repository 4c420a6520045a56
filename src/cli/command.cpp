#include "cli/command.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include "base/ascii_case.h"
#include "cli/banner.h"
#include "cli/credentials.h"
#include "base/console_messages.h"
#include "base/prompt.h"
#include "base/run_exit.h"
#include "upload/data_generator.h"
#include "csv/input_file.h"
#include "base/same_file.h"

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
    check_typed_credential(*o.user, "the e-mail typed");
  }
  if (missing(o.password)) {
    o.password = ask("Your password", Echo::hidden, no_terminal_for_credentials);
    check_typed_credential(*o.password, "the password typed");
  }
}

// The progress log is rewritten after every batch: were it the CSV file
// itself (the same path, another name for it, or a link to it), the first
// write would destroy the data being uploaded. The file compared is the one
// open for reading, whatever its path names by now.
void refuse_log_on_the_csv(const InputFile& csv, const std::string& log_path) {
  struct stat csv_info {};
  struct stat log_info {};
  const bool same = (::fstat(csv.descriptor(), &csv_info) == 0 && ::stat(log_path.c_str(), &log_info) == 0 &&
                     csv_info.st_dev == log_info.st_dev && csv_info.st_ino == log_info.st_ino) ||
                    names_same_file(log_path, csv.name());
  if (same) {
    throw RunExit(exit_status::usage,
                  fmt::format("Usage error: the progress log {} is the csv file {}; give --logfile another path.",
                              log_path, csv.name()));
  }
}

// "lots/data.csv" lists its refused rows in "lots/data.rejects.csv".
std::string default_rejects_path(const std::string& csv_path) {
  constexpr std::string_view suffix = ".csv";
  const bool ends_in_csv =
      csv_path.size() >= suffix.size() && ascii_lower(csv_path.substr(csv_path.size() - suffix.size())) == suffix;
  const std::string stem = ends_in_csv ? csv_path.substr(0, csv_path.size() - suffix.size()) : csv_path;
  return stem + ".rejects.csv";
}

// The rejects file replaces whatever its path names: never the input, the
// log or the report.
void refuse_rejects_over_other_files(const InputFile& csv, const Options& o, const std::string& log_path) {
  const std::string& rejects = *o.rejects;
  auto refuse = [&rejects](std::string_view what) {
    throw RunExit(exit_status::usage,
                  fmt::format("Usage error: the rejects file {} is the {}; give --rejects a path of its own.",
                              rejects, what));
  };
  struct stat csv_info {};
  struct stat rejects_info {};
  if ((::fstat(csv.descriptor(), &csv_info) == 0 && ::stat(rejects.c_str(), &rejects_info) == 0 &&
       csv_info.st_dev == rejects_info.st_dev && csv_info.st_ino == rejects_info.st_ino) ||
      names_same_file(rejects, csv.name())) {
    refuse("csv file");
  }
  if (names_same_file(rejects, log_path)) refuse("progress log");
  if (o.report && names_same_file(rejects, *o.report)) refuse("--report file");
}

ResumeAnswer resume_answer_of(const Options& o) {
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
  settings.resume_answer = resume_answer_of(o);
  settings.keep_going = o.keep_going;
  if (o.keep_going) settings.rejects = o.rejects;
  settings.max_rejects = static_cast<std::size_t>(o.max_rejects);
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
  refuse_log_on_the_csv(csv, log_path);
  if (o.keep_going) {
    if (!o.rejects) o.rejects = default_rejects_path(o.csv);
    refuse_rejects_over_other_files(csv, o, log_path);
  }
  take_credentials(o);
  keep_credential_in_force(o);
  ask_for_missing_credentials(o);

  if (!is_quiet()) print_banner(o, log_path);
  RunOptions settings = run_options_of(o, outcome);
  DataGenerator run(std::move(csv), o.logfile, o.server, std::move(o.password), std::move(o.user),
                    std::move(o.token), o.key, o.mandatory, o.verbose, std::move(settings));
  run.process();
}

}  // namespace lodestow
