#pragma once
// The one line a run started with --json writes on standard output, at its
// end, whatever the end: a JSON object a script reads instead of scraping
// the text. Everything else the run shows goes to standard error then.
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
};

// {"status": ..., "exit_status": ..., "rows_checked": ..., ..., "failure": ...}
// without a line end.
std::string json_summary(const RunOutcome& outcome, const RunEnding& ending);

}  // namespace lodestow
