#pragma once
#include "cli/options.h"

namespace lodestow {

// The command's body: asks for missing credentials, prints the settings
// banner and runs the upload. Raises RunExit to end with another status.
void run_command(Options options);

}  // namespace lodestow
