/*
 * Turns the argument list into an Options value, or into an exit status with the help, version or
 * usage error already printed. parse_command_line registers the options with CLI11, parses, runs
 * the checks that span two options and last fills in the server from the environment. Failures
 * travel as CLI::ParseError to one handler, which builds a single line from the arguments
 * CommandApp could not place and adds a suggestion where one is close enough. The functions at the
 * end work on the raw argument list without the parser: two look for a flag, and one overwrites
 * secrets in place, which has to wait until the values have been parsed.
 */
#include "cli/options.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "generated/build_settings.h"
#include "base/console_messages.h"
#include "base/run_exit.h"
#include "cli/duration_value.h"
#include "cli/option_suggestion.h"
#include "cli/unexpected_arguments.h"
#include "cli/version_text.h"
#include "service/base_address.h"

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

// The statuses are written out as plain text, not taken from the exit_status constants, so a
// change to those has to be repeated here.
std::string footer() {
  return "Environment, for scripts (an option given on the command line wins):\n"
         "  LODESTOW_TOKEN       stands in for --token, unless --user or --password is given\n"
         "  LODESTOW_TOKEN_FILE  stands in for --token-file, unless LODESTOW_TOKEN is set or --user or --password is "
         "given\n"
         "  LODESTOW_USER        stands in for --user\n"
         "  LODESTOW_PASSWORD    stands in for --password\n"
         "  LODESTOW_SERVER      stands in for --server\n"
         "  NO_COLOR, TERM=dumb  no colour\n"
         "\n"
         "Exit statuses:\n"
         "  0    the run completed, or you chose not to proceed at the resume question\n"
         "  1    the csv file is not fit to upload\n"
         "  2    usage error; also standard input ended at a question (nobody to answer it)\n"
         "  3    the service: login failed, an upload failed, retries spent\n"
         "  4    the progress log (or the --report file) could not be used or written\n"
         "  5    unexpected failure: out of memory or an internal error\n"
         "  6    finished, but the service refused some rows (--keep-going)\n"
         "  129  ended by SIGHUP (the terminal closed)\n"
         "  130  interrupted (Ctrl-C)\n"
         "  143  ended by SIGTERM (a time limit, a service manager stopping the run)";
}

// CLI11 keeps the arguments it had no place for with the way it read each
// one (an option, "--", a value); its own message lists them whole, values
// included, so the message is made from this list instead.
class CommandApp : public CLI::App {
 public:
  using CLI::App::App;

  // missing_ is a protected member of CLI::App, which is why this has to be a subclass. The list
  // still holds its entries after app.parse has thrown, and the error handling relies on that.
  std::vector<UnexpectedArgument> unexpected() const {
    std::vector<UnexpectedArgument> arguments;
    for (const auto& [classifier, text] : missing_) arguments.push_back({shape_of(classifier), text});
    return arguments;
  }

 private:
  static ArgumentShape shape_of(CLI::detail::Classifier classifier) {
    switch (classifier) {
      case CLI::detail::Classifier::LONG:
        return ArgumentShape::long_option;
      case CLI::detail::Classifier::SHORT:
        return ArgumentShape::short_option;
      case CLI::detail::Classifier::POSITIONAL_MARK:
        return ArgumentShape::end_of_options;
      // Whatever other reading CLI11 reports counts as a value, the shape whose text is never
      // shown.
      default:
        return ArgumentShape::value;
    }
  }
};

// get_lnames gives names without their dashes. The "--" is put back because closest_option skips
// names that do not start with it.
std::vector<std::string> long_option_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  return names;
}

// CLI11 reports a missing required option before an unknown one; an unknown
// option (a typo, a flag of another tool) is the complaint that explains
// the others, so it is named first.
[[noreturn]] void rethrow_naming_unknown_options_first(const CommandApp& app) {
  // The bare throw raises the exception being handled again, so this may only be called from
  // inside a catch block; with no exception in flight it would end the process.
  try {
    throw;
  } catch (const CLI::ExtrasError&) {
    throw;
  } catch (const CLI::ParseError&) {
    if (app.unexpected().empty()) throw;
    // The list can stay empty because usage_problem writes the message from app.unexpected(), not
    // from the exception. For example, "lodestow --dryrun" also lacks --csv, and the complaint
    // about --csv is replaced by one about --dryrun.
    throw CLI::ExtrasError(std::vector<std::string>{});
  }
}

// What a usage error says: unexpected arguments by their option names only.
std::string usage_problem(const CLI::ParseError& error, const CommandApp& app) {
  // An ExtrasError is not worded by CLI11 here, since its own text would show the arguments in
  // full. Other errors keep their text.
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr && !app.unexpected().empty()) {
    return not_expected_message(sort_unexpected(app.unexpected(), long_option_names(app)));
  }
  // Line breaks become spaces so that the usage error stays on one line.
  std::string message = error.what();
  for (char& c : message) {
    if (c == '\n') c = ' ';
  }
  return message;
}

// Runs after parsing, when both flags have their final values. CLI::ValidationError is a
// ParseError, so it ends up in the same handler as the parser's own errors.
void check_answers_in_advance(const Options& o) {
  if (o.resume && o.restart) throw CLI::ValidationError("--resume and --restart exclude each other: give one");
}

// A crontab or unit file names the service once, beside the token.
void take_server_from_environment(const CLI::App& app, Options& o) {
  // o.server cannot tell whether the option was given, as it already holds the built-in default;
  // the parser's count can. The order is therefore --server, then LODESTOW_SERVER, then the
  // default.
  if (app.count("--server") > 0) return;
  const char* server = std::getenv("LODESTOW_SERVER");
  // A variable that is set but empty counts as not set, and the default stays.
  if (server != nullptr && server[0] != '\0') o.server = server;
}

void check_one_token_source(const Options& o) {
  if (o.token && o.token_file) throw CLI::ValidationError("--token and --token-file exclude each other: give one");
}

// "Did you mean --dry-run?" for the first unexpected argument that is a
// long option mistyped; empty when there is none. Only options named in the
// message are looked at: a value is never shown, not even as a guess.
std::string suggestion_for(const CommandApp& app) {
  const std::vector<std::string> names = long_option_names(app);
  // The loop runs over a member of the returned temporary. Binding to the member directly keeps
  // the whole temporary alive until the loop ends; going through a function that returns a
  // reference to it would not.
  for (const std::string& given : sort_unexpected(app.unexpected(), names).names) {
    if (auto closest = closest_option(given, names)) return fmt::format("Did you mean {}?", *closest);
  }
  return {};
}

// CLI::Range repeats the value it refuses. A value that is no number at all
// may be a secret pasted after the wrong option ("--throttle-timeout=<token>"):
// its refusal names the option and the range only.
bool looks_like_a_number(std::string_view text) {
  // One sign may come first, then digits with at most one point among them: "-5", "1.5" and "5."
  // pass, while "", "+", ".5" and "1e3" do not. Passing says nothing about the range; CLI::Range
  // still decides on that.
  if (text.starts_with('-') || text.starts_with('+')) text.remove_prefix(1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const std::string_view whole = text.substr(0, text.find('.'));
  // Without a point, whole is all of text and the fraction is empty, which all_of accepts. The
  // size test also keeps substr from starting past the end, where it would throw.
  const std::string_view fraction = whole.size() < text.size() ? text.substr(whole.size() + 1) : std::string_view();
  return !whole.empty() && std::all_of(whole.begin(), whole.end(), digit) &&
         std::all_of(fraction.begin(), fraction.end(), digit);
}

// The lambda holds its own copy of range, because the validator is used during parsing, long after
// this function has returned. An empty string returned from it means the value is accepted.
CLI::Validator number_in_range(long low, long high) {
  const CLI::Range range(low, high);
  CLI::Validator checked(
      [range, low, high](std::string& value) -> std::string {
        if (!looks_like_a_number(value)) return fmt::format("Value is not a number; give one from {} to {}", low, high);
        return range(value);
      },
      range.get_description());
  return checked;
}

// CLI11 stores an option's value only when it is given; absent stays nullopt.
CLI::Option* add_optional(CLI::App& app, const std::string& name, std::optional<std::string>& target,
                          const std::string& help) {
  // target is captured by reference and written during app.parse, so it has to outlive the parser.
  return app.add_option_function<std::string>(name, [&target](const std::string& value) { target = value; }, help);
}

}  // namespace

// An empty exit_status in the result means the run may start. The options write straight into
// parsed.options through references, and parsed is declared before app so that it outlives them.
ParsedCommandLine parse_command_line(int argc, const char* const* argv) {
  ParsedCommandLine parsed;
  Options& o = parsed.options;
  // Has to come before --server is registered: capture_default_str copies the value held at that
  // moment into the help text.
  o.server = build::default_server;

  CommandApp app(description(), "lodestow");
  // The text given here is not what --version prints; the handler below prints version_text().
  app.set_version_flag("--version", fmt::format("Lodestow v{}", build::version));
  app.add_option("--csv", o.csv, "Specify the path to a valid *.csv file.")->required()->type_name("FILE");
  add_optional(app, "--logfile", o.logfile, "Logs the uploaded items. Default=<csv file>.log")->type_name("FILE");
  app.add_option("--server", o.server, "API server to connect to")->capture_default_str();
  add_optional(app, "--user", o.user, "Your registered email on the system.");
  add_optional(app, "--password", o.password, "Password (ignored if <token> is used)");
  add_optional(app, "--token", o.token, "Alternative to user/pass, you can use a UAT token to authenticate.");
  add_optional(app, "--token-file", o.token_file,
               "Read the UAT token from the first line of FILE instead of giving --token (a file group or others "
               "can read gives a warning)")
      ->type_name("FILE");
  app.add_option("--key", o.key,
                 "Specify the data_key the csv file uses for code lookup. Default=\"extended_id\"")
      ->capture_default_str();
  // expected(1) makes each occurrence take exactly one value. Otherwise a vector option would also
  // swallow the words after it. TakeAll gathers the repeats, so "-m a -m b" gives {a, b}.
  app.add_option("-m,--mandatory", o.mandatory,
                 "Add mandatory fields here to validate before upload (repeat for each additional field)")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_flag("--verbose", o.verbose, "Prints out more detailed usage-information.");
  app.add_flag("-q,--quiet", o.quiet,
               "No banner and no progress lines: faults, failures, questions and the summary only.");
  app.add_flag("--dry-run", o.dry_run,
               "Validate the csv file and report; nothing is sent and no login happens.");
  add_optional(app, "--cacert", o.cacert,
               "PEM file of CA certificates to trust instead of the system's "
               "(default: $CURL_CA_BUNDLE, else $SSL_CERT_FILE, else the system's)")
      ->type_name("FILE");
  add_optional(app, "--report", o.report, "Check the whole file and write every fault to FILE as CSV")
      ->type_name("FILE");
  // The check runs before this callback, so std::stoi only sees digits that stand for 1 to 64. A
  // typed "0" is refused, which leaves 0 in o.parallel to mean auto alone.
  app.add_option_function<std::string>(
         "--parallel",
         [&o](const std::string& value) { o.parallel = value == "auto" ? 0 : std::stoi(value); },
         "Batches to keep in flight at once, 1 to 64, or auto: start at one and find how many the service "
         "takes (default 1)")
      ->type_name("N|auto")
      ->check(CLI::Validator(
          [in_range = number_in_range(1, 64)](std::string& value) {
            if (value == "auto") return std::string();
            // Nine digits at most, so the number fits an int before its range is looked at. Signs
            // and fractions are refused here, although looks_like_a_number would let them through.
            const bool whole = !value.empty() && value.size() <= 9 &&
                               std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (!whole) return std::string("Value is neither auto nor a whole number from 1 to 64");
            return in_range(value);
          },
          "1 to 64, or auto"));
  app.add_option("--throttle-timeout", o.throttle_timeout,
                 "Give up when the service takes no batch for this long while asking for fewer requests "
                 "(default 600)")
      ->type_name("SECONDS")
      ->check(number_in_range(1L, 31536000L));
  app.add_option_function<std::string>(
         "--retry-for",
         [&o](const std::string& value) {
           const std::optional<long> seconds = duration_seconds(value);
           if (!seconds) {
             throw CLI::ValidationError("--retry-for: " + value +
                                        " is not a duration such as 90s, 30m or 2h (at most a week)");
           }
           o.retry_for = *seconds;
         },
         "Keep retrying an unreachable service (and HTTP 502, 504) until this long after the first failure, "
         "waiting up to a minute between tries, e.g. 30m (default: 4 retries over 15 s)")
      ->type_name("DURATION");
  // The pointer is kept for needs() below: --rejects or --max-rejects without --keep-going is a
  // usage error.
  auto* keep_going = app.add_flag(
      "--keep-going", o.keep_going,
      "Post every batch the service takes; find the rows it refuses and list them instead of stopping");
  add_optional(app, "--rejects", o.rejects,
               "With --keep-going: the file listing the refused rows, ready to correct and upload again "
               "(default: the csv path with .csv replaced by .rejects.csv)")
      ->type_name("FILE")
      ->needs(keep_going);
  // The upper bound still fits the int that max_rejects is.
  app.add_option("--max-rejects", o.max_rejects,
                 "With --keep-going: stop when the service refuses more than N rows (default 100)")
      ->type_name("N")
      ->check(number_in_range(0, 1000000000))
      ->needs(keep_going);

  // Unattended runs.
  app.add_flag("--resume", o.resume,
               "When a progress log exists, resume with it without asking (the answer \"r\").");
  app.add_flag("--restart", o.restart,
               "When a progress log exists, start over with an empty log without asking (the answer \"d\").");
  app.add_flag("--json", o.json,
               "Print one JSON summary line on standard output at the end; everything else goes to standard "
               "error.");
  app.add_flag("--timestamps", o.timestamps,
               "Start every console line with the UTC time (RFC 3339), for log files.");
  app.footer(footer());

  try {
    // The inner try only decides which parse error is reported. Help and version requests are
    // ParseErrors in CLI11 too, so they are passed on first; otherwise "--help --typo" would turn
    // into a usage error. For the same reason the outer handlers for them stand before the general
    // one.
    try {
      app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
      throw;
    } catch (const CLI::CallForVersion&) {
      throw;
    } catch (const CLI::ParseError&) {
      rethrow_naming_unknown_options_first(app);
    }
    // Reached only when parsing succeeded, so no unexpected arguments are left to report at this
    // point.
    check_answers_in_advance(o);
    check_one_token_source(o);
    take_server_from_environment(app, o);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    std::fflush(stdout);
    parsed.exit_status = exit_status::ok;
    parsed.informational = true;
  } catch (const CLI::CallForVersion&) {
    // Straight to standard output, as the help: not a run, so not moved by --json.
    std::fputs(version_text().c_str(), stdout);
    std::fflush(stdout);
    parsed.exit_status = exit_status::ok;
    parsed.informational = true;
  } catch (const CLI::ParseError& error) {
    std::string message = usage_problem(error, app);
    // The result reads, for example, "The following argument was not expected: --dryrun. Did you
    // mean --dry-run?". For errors of another kind the list of unexpected arguments is empty, and
    // so is the suggestion.
    if (std::string suggestion = suggestion_for(app); !suggestion.empty()) message += ". " + suggestion;
    print_error(fmt::format("Usage error: {} (see lodestow --help)", message));
    parsed.exit_status = exit_status::usage;
  }
  return parsed;
}

namespace {

// Compares whole words, starting after the program name, and stops at "--" because what follows it
// is not read as options.
bool flag_given(int argc, const char* const* argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == flag) return true;
  }
  return false;
}

}  // namespace

bool asks_for_json(int argc, const char* const* argv) { return flag_given(argc, argv, "--json"); }

bool asks_for_timestamps(int argc, const char* const* argv) { return flag_given(argc, argv, "--timestamps"); }

// Call this after parse_command_line, which copies the values into Options; called earlier, the
// parser would read asterisks. Each value is overwritten in place at its own length, so the
// terminators and the argument pointers stay as they were.
void wipe_secret_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    for (std::string_view option : {std::string_view("--password"), std::string_view("--token")}) {
      if (arg == option && i + 1 < argc) {
        // Moves the outer loop on as well, so the value is not examined as an option itself. arg
        // still views the option's own word.
        ++i;
        std::memset(argv[i], '*', std::strlen(argv[i]));
      } else if (arg.starts_with(option) && arg.size() > option.size() && arg[option.size()] == '=') {
        // In "--token=abc" the option has 7 characters, index 7 is the "=" and the value starts at
        // index 8, giving "--token=***". "--token-file=x" has a "-" at index 7 and is left alone.
        char* value = argv[i] + option.size() + 1;
        std::memset(value, '*', std::strlen(value));
      }
    }
    // Only the password of a --server address; the rest stays readable.
    char* server = nullptr;
    if (arg == "--server" && i + 1 < argc) {
      server = argv[++i];
    } else if (arg.starts_with("--server=")) {
      server = argv[i] + std::strlen("--server=");
    }
    if (server != nullptr) {
      // The span is a pair of offsets into server, with end one past the last character to
      // overwrite; begin is npos when there is nothing to hide.
      const auto [begin, end] = password_span(server);
      if (begin != std::string_view::npos) std::memset(server + begin, '*', end - begin);
    }
  }
}

}  // namespace lodestow
