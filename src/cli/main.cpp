// lodestow: uploads SCM data from a CSV file to the Corvane service.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "cli/json_summary.h"
#include "cli/options.h"
#include "cli/process_setup.h"
#include "base/console_messages.h"
#include "base/interrupt.h"
#include "base/run_exit.h"
#include "base/whole_write.h"
#include "service/base_address.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the summary line needs, also when the program must stop from
// std::terminate.
struct ProgramState {
  bool json = false;
  Clock::time_point started = Clock::now();
  std::chrono::system_clock::time_point started_wall = std::chrono::system_clock::now();
  std::optional<std::string> csv;     // once the command line is understood
  std::optional<std::string> report;  // --report, when given
  std::optional<std::string> server;  // without its password
  std::optional<std::string> status_word;
  lodestow::RunOutcome outcome;
};
ProgramState state;

// Written without allocating: memory may be what ran out. Nothing more can
// be done when it fails.
void write_raw(int fd, std::string_view text) { [[maybe_unused]] const int error = lodestow::write_whole(fd, text); }

// The time a console line starts with (--timestamps), without allocating.
void write_stamp(int fd) {
  char stamp[lodestow::stamp_capacity];
  write_raw(fd, std::string_view(stamp, lodestow::line_stamp_into(stamp)));
}

void write_summary(int status, std::optional<std::string_view> failure) {
  if (!state.json) return;
  try {
    double seconds = std::chrono::duration<double>(Clock::now() - state.started).count();
    lodestow::RunEnding ending;
    ending.exit_status = status;
    ending.seconds = seconds;
    if (failure) ending.failure.emplace(*failure);
    using std::chrono::system_clock;
    ending.started_at = system_clock::to_time_t(state.started_wall);
    ending.finished_at = system_clock::to_time_t(system_clock::now());
    ending.csv = state.csv;
    ending.report = state.report;
    ending.server = state.server;
    ending.status_word = state.status_word;
    std::string line = lodestow::json_summary(state.outcome, ending) + "\n";
    std::fflush(stdout);
    write_raw(STDOUT_FILENO, line);
  } catch (...) {
    write_raw(STDOUT_FILENO, "{\"status\": \"failed\", \"exit_status\": 5}\n");
  }
}

// An exception that escapes where none may (a destructor, a noexcept
// function) still ends with the status of an unexpected failure.
[[noreturn]] void on_terminate() {
  constexpr std::string_view message = "Unexpected failure: the program stopped on an internal error.";
  lodestow::flush_listed_errors();
  std::fflush(stdout);
  write_stamp(STDERR_FILENO);
  write_raw(STDERR_FILENO, std::string_view(message.data(), message.size()));
  write_raw(STDERR_FILENO, "\n");
  write_summary(lodestow::exit_status::internal, message);
  ::_exit(lodestow::exit_status::internal);
}

// The phases that unwind on a signal end with "interrupted"; which signal
// it was (Ctrl-C, SIGTERM, SIGHUP) decides the status.
int status_of(const lodestow::RunExit& exit) {
  using namespace lodestow;
  if (exit.status() == exit_status::interrupted && interrupt_requested()) return interrupt_exit_status();
  return exit.status();
}

int run(int argc, char** argv, std::optional<std::string>& failure) {
  using namespace lodestow;
  try {
    ParsedCommandLine parsed = parse_command_line(argc, argv);
    wipe_secret_arguments(argc, argv);
    if (parsed.informational) state.json = false;  // help and version are not runs
    if (!parsed.exit_status) {
      state.csv = parsed.options.csv;
      state.report = parsed.options.report;
      // The base address the run speaks to, as its verbose line shows it;
      // a refused one as given. Never its password.
      const lodestow::BaseAddress base = lodestow::make_base_address(parsed.options.server);
      state.server = lodestow::without_password(base.url.empty() ? parsed.options.server : base.url);
    }
    if (parsed.exit_status) {
      if (*parsed.exit_status != exit_status::ok) failure = last_error_line();
      return *parsed.exit_status;
    }
    run_command(std::move(parsed.options), state.outcome);
    return exit_status::ok;
  } catch (const RunExit& exit) {
    if (exit.has_message()) print_error(exit.what());
    if (!exit.hint().empty()) print_notice(exit.hint());
    if (exit.status() != exit_status::ok) failure = exit.has_message() ? exit.what() : last_error_line();
    if (!exit.summary_word().empty()) state.status_word = exit.summary_word();
    return status_of(exit);
  } catch (const std::bad_alloc&) {
    constexpr std::string_view message = "Unexpected failure: out of memory.";
    lodestow::flush_listed_errors();
    std::fflush(stdout);
    write_stamp(STDERR_FILENO);
    write_raw(STDERR_FILENO, message);
    write_raw(STDERR_FILENO, "\n");
    failure = std::string(message);
    return exit_status::internal;
  } catch (const std::exception& error) {
    print_error(std::string("Unexpected failure: ") + error.what());
    failure = last_error_line();
    return exit_status::internal;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any file is opened, so that none can take the place of a closed
  // standard descriptor.
  if (!lodestow::open_standard_descriptors()) return lodestow::exit_status::internal;
  lodestow::disable_core_dumps();
  std::set_terminate(on_terminate);
  // A write beyond the file size limit must fail with EFBIG and be reported,
  // not kill the program between two writes of the progress log.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  lodestow::install_interrupt_handler();

  state.json = lodestow::asks_for_json(argc, argv);
  if (state.json) lodestow::send_results_to_stderr();
  if (lodestow::asks_for_timestamps(argc, argv)) lodestow::set_timestamps();

  std::optional<std::string> failure;
  int status = run(argc, argv, failure);
  lodestow::flush_listed_errors();
  write_summary(status, failure);
  return status;
}
