#pragma once
#include "cli/options.h"
#include "upload/run_outcome.h"

namespace lodestow {

// The command's body: asks for missing credentials, prints the settings
// banner and runs the upload, whose numbers it leaves in outcome. Raises
// RunExit to end with another status.
void run_command(Options options, RunOutcome& outcome);

}  // namespace lodestow
