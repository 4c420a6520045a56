#pragma once
// Where the credentials come from, and the check that they are safe to send.
//
// Scripts give them through the environment rather than the command line,
// which other local users can read: LODESTOW_USER and LODESTOW_PASSWORD
// stand in for --user and --password when those are missing, and
// LODESTOW_TOKEN for --token when it is missing and the command line names
// no e-mail or password of its own (an option given always wins, and a
// token, once there is one, decides how the run logs in). A token may also
// come as a file: --token-file, or LODESTOW_TOKEN_FILE when LODESTOW_TOKEN
// is not set.
//
// A value holding a control character is refused, never cleaned: a line
// break in a token would add headers to every request, and a trailing CR
// from a file saved with Windows line ends is named, so the operator knows
// what to fix.
#include <optional>
#include <string>
#include <string_view>

#include "cli/options.h"

namespace lodestow {

// A credential counts as missing when it was not given or is empty.
inline bool missing(const std::optional<std::string>& value) { return !value || value->empty(); }

// Checks the given options, fills what is missing from the environment and
// checks what it took. Raises RunExit (usage) naming the option or variable
// whose value is refused.
void take_credentials(Options& options);

// The one rule for how a run logs in: a token, once there is one, decides;
// otherwise the e-mail and password. An e-mail or password beside a token
// is dropped here, so the banner, the verbose log and the login all name
// the credential in force.
void keep_credential_in_force(Options& options);

// The same check for a value typed at a prompt; what names it, for the
// message ("the e-mail typed").
void check_typed_credential(std::string_view value, std::string_view what);

}  // namespace lodestow
