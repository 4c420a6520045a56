// lodestow: uploads SCM data from a CSV file to the Corvane service.
#include <csignal>
#include <exception>

#include "cli/command.h"
#include "cli/options.h"
#include "service/console_messages.h"
#include "service/interrupt.h"
#include "service/run_exit.h"

int main(int argc, char** argv) {
  // A write beyond the file size limit must fail with EFBIG and be reported,
  // not kill the program between two writes of the progress log.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  lodestow::install_interrupt_handler();

  lodestow::ParsedCommandLine parsed = lodestow::parse_command_line(argc, argv);
  lodestow::wipe_password_argument(argc, argv);
  if (parsed.exit_status) return *parsed.exit_status;

  try {
    lodestow::run_command(std::move(parsed.options));
  } catch (const lodestow::RunExit& exit) {
    if (exit.has_message()) lodestow::print_error(exit.what());
    return exit.status();
  } catch (const std::exception& error) {
    lodestow::print_error(std::string("Unexpected failure: ") + error.what());
    return 1;
  }
  return lodestow::exit_status::ok;
}
