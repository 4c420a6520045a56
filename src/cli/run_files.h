#pragma once
// The files one run reads and writes: the CSV file, the progress log with
// the row digests and the lock file beside it, the report and the rejects
// file. Each is replaced or rewritten on its own, so no two may be one file,
// however they are spelled and whether or not they exist yet: a rejects
// file written over a log made on the same night leaves the next run a log
// it cannot read, and every row is sent again. Every pair is compared
// before anything is written or sent.
#include <string>

#include "cli/options.h"
#include "csv/input_file.h"

namespace lodestow {

// Throws RunExit (usage) naming both files of the first pair that are one.
void refuse_files_that_coincide(const InputFile& csv, const Options& o, const std::string& log_path);

}  // namespace lodestow
