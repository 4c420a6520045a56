#pragma once
// The one line a run started with --json writes on standard output, at its
// end, whatever the end: a JSON object a script reads instead of scraping
// the text. Everything else the run shows goes to standard error then.
#include <cstdint>
#include <optional>
#include <string>

#include "upload/run_outcome.h"

namespace lodestow {

struct RunEnding {
  int exit_status = 0;
  // The line that says what went wrong; absent for a run that completed
  // or that the operator declined.
  std::optional<std::string> failure;
  double seconds = 0;
  // What tells one night's line from another's in a file of them: when the
  // run started and ended (seconds since the epoch, shown in UTC), and the
  // files it was given (absent when the command line was not understood).
  std::int64_t started_at = 0;
  std::int64_t finished_at = 0;
  std::optional<std::string> csv;
  std::optional<std::string> report;
  // The service's base address without its password, once the command line
  // is understood.
  std::optional<std::string> server;
  // In place of the status word the exit status gives ("changed").
  std::optional<std::string> status_word;
};

// {"status": ..., "exit_status": ..., "version": ..., "started_at": ..., ..., "failure": ...}
// without a line end.
std::string json_summary(const RunOutcome& outcome, const RunEnding& ending);

}  // namespace lodestow
