#include "cli/command.h"

#include <fmt/core.h>

#include "cli/banner.h"
#include "service/prompt.h"
#include "service/run_exit.h"
#include "upload/data_generator.h"
#include "upload/input_file.h"

namespace lodestow {
namespace {

bool missing(const std::optional<std::string>& value) { return !value || value->empty(); }

// Without a token, a missing e-mail or password is asked for; a token
// suppresses both questions, whatever else is given. A validate-only run
// logs in nowhere and asks nothing.
void ask_for_missing_credentials(Options& o) {
  if (o.dry_run || !missing(o.token)) return;
  if (!missing(o.user) && !missing(o.password)) return;
  if (missing(o.user)) o.user = ask("Email on the system");
  if (missing(o.password)) o.password = ask("Your password", Echo::hidden);
}

}  // namespace

void run_command(Options o) {
  std::string open_error;
  InputFile csv = InputFile::open(o.csv, open_error);
  if (!csv.is_open()) {
    throw RunExit(exit_status::usage, fmt::format("Usage error: cannot open --csv {}: {}", o.csv, open_error));
  }
  ask_for_missing_credentials(o);

  BannerSettings banner;
  banner.server = o.server;
  banner.user = o.user.value_or("");
  banner.token = o.token.value_or("");
  banner.csv_path = o.csv;
  banner.log_path = o.logfile ? *o.logfile : o.csv + ".log";
  banner.key = o.key;
  banner.mandatory = o.mandatory;
  banner.verbose = o.verbose;
  banner.dry_run = o.dry_run;
  print_banner(banner);

  DataGenerator run(std::move(csv), o.logfile, o.server, std::move(o.password), std::move(o.user),
                    std::move(o.token), o.key, o.mandatory, o.verbose, o.dry_run, o.cacert, std::move(o.report));
  run.process();
}

}  // namespace lodestow
