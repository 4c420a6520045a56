/*
 * Gathers the token, user and password from the options, a token file and the environment, and
 * refuses values that hold control characters. take_credentials must run first: it settles the
 * values and records in credential_source where the login comes from. keep_credential_in_force
 * then drops the login a token makes needless, and check_typed_credential applies the same refusal
 * to answers typed later. Refusals end the run with a usage error that names the source instead of
 * repeating the value.
 */
#include "cli/credentials.h"

#include <fmt/core.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/control_characters.h"
#include "base/run_exit.h"
#include "cli/token_file.h"

namespace lodestow {
namespace {

// A variable set to nothing counts as unset, so an empty LODESTOW_TOKEN still lets
// LODESTOW_TOKEN_FILE be used.
std::optional<std::string> from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

void refuse_control_characters(std::string_view value, std::string_view what) {
  if (value.empty()) return;
  // The two line ends are tested before the general search so that they get advice of their own. A
  // value ending in CR LF is reported for its line feed, the last character.
  if (value.back() == '\r') {
    throw RunExit(exit_status::usage,
                  fmt::format("Usage error: {} ends with a carriage return (CR); remove it (a file saved with "
                              "Windows line ends adds one).",
                              what));
  }
  if (value.back() == '\n') {
    throw RunExit(exit_status::usage, fmt::format("Usage error: {} ends with a line feed (LF); remove it.", what));
  }
  if (auto at = find_control_character(value); at != std::string_view::npos) {
    throw RunExit(exit_status::usage, fmt::format("Usage error: {} holds a control character (0x{:02X}); remove it.",
                                                  what, static_cast<unsigned char>(value[at])));
  }
}

void check_given(const std::optional<std::string>& value, std::string_view what) {
  if (value) refuse_control_characters(*value, what);
}

void fill(std::optional<std::string>& target, const char* variable) {
  // A value already present ends the call before the variable is read, so a malformed variable
  // that is not needed cannot stop the run.
  if (!missing(target)) return;
  std::optional<std::string> value = from_environment(variable);
  if (!value) return;
  refuse_control_characters(*value, variable);
  target = std::move(value);
}

// The token is checked as a value of its own: the control characters
// refused are those of the first line, its line end already gone.
std::string token_from_file(const std::string& path, std::string_view source) {
  const std::string what = fmt::format("{} {}", source, path);
  std::string token = read_token_file(path, source);
  refuse_control_characters(token, fmt::format("the token in {}", what));
  return token;
}

// LODESTOW_TOKEN first, then the file LODESTOW_TOKEN_FILE names.
void fill_token_from_environment(std::optional<std::string>& token, std::string& source) {
  fill(token, "LODESTOW_TOKEN");
  if (!missing(token)) {
    source = "LODESTOW_TOKEN";
    return;
  }
  if (std::optional<std::string> path = from_environment("LODESTOW_TOKEN_FILE")) {
    token = token_from_file(*path, "LODESTOW_TOKEN_FILE");
    source = "LODESTOW_TOKEN_FILE " + *path;
  }
}

}  // namespace

void take_credentials(Options& o) {
  check_given(o.token, "--token");
  check_given(o.user, "--user");
  check_given(o.password, "--password");
  // The file's token replaces one given with --token, though that one has already been checked
  // above.
  if (o.token_file) {
    o.token = token_from_file(*o.token_file, "--token-file");
    o.credential_source = "--token-file " + *o.token_file;
  } else if (!missing(o.token)) {
    o.credential_source = "--token";
  }

  // Taken before the environment fills user and password below, so only the command line counts:
  // with LODESTOW_TOKEN and LODESTOW_USER both set, the token is still used.
  const bool command_line_names_a_login = !missing(o.user) || !missing(o.password);
  if (!command_line_names_a_login && missing(o.token)) fill_token_from_environment(o.token, o.credential_source);
  // Must come before o.user is filled from LODESTOW_USER; afterwards a --user value could not be
  // told from the variable's.
  if (missing(o.token)) {
    o.credential_source = !missing(o.user)                          ? "--user"
                          : from_environment("LODESTOW_USER").has_value() ? "LODESTOW_USER"
                                                                          : "the e-mail typed";
  }
  fill(o.user, "LODESTOW_USER");
  fill(o.password, "LODESTOW_PASSWORD");
}

void keep_credential_in_force(Options& o) {
  if (missing(o.token)) return;
  o.user.reset();
  o.password.reset();
}

void check_typed_credential(std::string_view value, std::string_view what) { refuse_control_characters(value, what); }

}  // namespace lodestow
