#include "cli/options.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <cstring>
#include <string_view>

#include "generated/build_settings.h"
#include "service/console_messages.h"
#include "service/run_exit.h"

namespace lodestow {
namespace {

std::string description() {
  return fmt::format(
      "Lodestow v{}\n\n"
      "This script uploads SCM data from a csv file to the Corvane server.\n"
      "(default: {})\n"
      "For documentation and support visit: {}",
      build::version, build::default_server, build::docs_url);
}

// CLI11 stores an option's value only when it is given; absent stays nullopt.
CLI::Option* add_optional(CLI::App& app, const std::string& name, std::optional<std::string>& target,
                          const std::string& help) {
  return app.add_option_function<std::string>(name, [&target](const std::string& value) { target = value; }, help);
}

}  // namespace

ParsedCommandLine parse_command_line(int argc, const char* const* argv) {
  ParsedCommandLine parsed;
  Options& o = parsed.options;
  o.server = build::default_server;

  CLI::App app(description(), "lodestow");
  app.set_version_flag("--version", fmt::format("Lodestow v{}", build::version));
  app.add_option("--csv", o.csv, "Specify the path to a valid *.csv file.")->required();
  add_optional(app, "--logfile", o.logfile, "Logs the uploaded items. Default=<csv file>.log");
  app.add_option("--server", o.server, "API server to connect to")->capture_default_str();
  add_optional(app, "--user", o.user, "Your registered email on the system.");
  add_optional(app, "--password", o.password, "Password (ignored if <token> is used)");
  add_optional(app, "--token", o.token, "Alternative to user/pass, you can use a UAT token to authenticate.");
  app.add_option("--key", o.key,
                 "Specify the data_key the csv file uses for code lookup. Default=\"extended_id\"")
      ->capture_default_str();
  app.add_option("-m,--mandatory", o.mandatory,
                 "Add mandatory fields here to validate before upload (repeat for each additional field)")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_flag("--verbose", o.verbose, "Prints out more detailed usage-information.");
  app.add_flag("--dry-run", o.dry_run,
               "Validate the csv file and report; nothing is sent and no login happens.");
  add_optional(app, "--cacert", o.cacert,
               "PEM file of CA certificates to trust instead of the system's "
               "(default: $CURL_CA_BUNDLE, else $SSL_CERT_FILE, else the system's)");
  add_optional(app, "--report", o.report, "Check the whole file and write every fault to FILE as CSV")
      ->type_name("FILE");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    std::fflush(stdout);
    parsed.exit_status = exit_status::ok;
  } catch (const CLI::CallForVersion&) {
    print_line(fmt::format("Lodestow v{}", build::version));
    parsed.exit_status = exit_status::ok;
  } catch (const CLI::ParseError& error) {
    std::string message = error.what();
    for (char& c : message) {
      if (c == '\n') c = ' ';
    }
    print_error(fmt::format("Usage error: {} (see lodestow --help)", message));
    parsed.exit_status = exit_status::usage;
  }
  return parsed;
}

void wipe_password_argument(int argc, char** argv) {
  constexpr std::string_view option = "--password";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == option && i + 1 < argc) {
      std::memset(argv[i + 1], '*', std::strlen(argv[i + 1]));
      ++i;
    } else if (arg.starts_with("--password=")) {
      char* value = argv[i] + option.size() + 1;
      std::memset(value, '*', std::strlen(value));
    }
  }
}

}  // namespace lodestow
