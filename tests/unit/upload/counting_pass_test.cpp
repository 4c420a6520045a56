// Before the first batch, the posting phase reads the whole file once to
// count the rows still to send; over millions of rows that takes a while.
// Ctrl-C in that pass ends the run there, before anything is announced.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "base/interrupt.h"
#include "base/run_exit.h"
#include "service/server_client.h"
#include "support/sandbox.h"
#include "upload/posting.h"
#include "progress_log/progress_log.h"
#include "csv/validation.h"

namespace lodestow {
namespace {

[[noreturn]] void count_rows_after_ctrl_c(const std::string& csv_path, const std::string& log_path) {
  ::dup2(STDERR_FILENO, STDOUT_FILENO);  // everything the run says, in order, where the test reads it
  std::string error;
  InputFile file = InputFile::open(csv_path, error);
  const VerboseLog quiet(false);
  CheckedFile checked = validate_csv(file, "extended_id", {}, quiet);
  ConnectionShare connections;
  CvServer server("http://127.0.0.1:1", connections);
  ProgressLog log(log_path);
  PostedKeys posted_keys;
  RunOutcome outcome;
  install_interrupt_handler();
  std::raise(SIGINT);
  try {
    post_batches({checked.reader, checked.header, "extended_id", 1000, server, connections, log, posted_keys,
                  quiet, checked.identity, checked.row_count, outcome});
  } catch (const RunExit& exit) {
    std::fprintf(stderr, "%s\n", exit.what());
    std::_Exit(exit.status());
  }
  std::_Exit(0);
}

TEST(CountingPass, CtrlCEndsItBeforeAnythingIsAnnounced) {
  testing::TempDir dir;
  const std::string csv = dir.file("data.csv");
  testing::write_file(csv, testing::make_csv(3000));
  EXPECT_EXIT(count_rows_after_ctrl_c(csv, csv + ".log"), ::testing::ExitedWithCode(exit_status::interrupted),
              "^Aborted\\.\n$");
}

}  // namespace
}  // namespace lodestow
