#pragma once
// A UAT token handed over as a file: systemd's LoadCredential=, a
// Kubernetes secret volume, a CI secret file. The token is the file's first
// line without its line end (LF or CRLF) and without a UTF-8 byte-order
// mark at its start; the rest of the file is not read. A pipe or FIFO is
// read once, as its writer gives it, and a signal that asks the run to end
// ends the wait for it.
//
// A file that group or others may read gives one warning line and the run
// goes on, as ssh and libpq do for their secret files.
#include <string>
#include <string_view>

namespace lodestow {

// Reads the token from path; source names where the path came from in
// messages ("--token-file", "LODESTOW_TOKEN_FILE"). Raises RunExit (usage)
// when the file cannot be read or its first line is empty. The token's
// characters are checked by the caller, as for --token.
//
// A path that opens no file may be a token pasted in its place: such a
// path is named by its first 10 characters only, as a token is.
std::string read_token_file(const std::string& path, std::string_view source);

}  // namespace lodestow
