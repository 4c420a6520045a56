#pragma once
// The command's option table, parsed with CLI11.
#include <optional>
#include <string>
#include <vector>

namespace lodestow {

struct Options {
  std::string csv;
  std::optional<std::string> logfile;
  std::string server;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> token;
  std::string key = "extended_id";
  std::vector<std::string> mandatory;
  bool verbose = false;
  bool dry_run = false;
  std::optional<std::string> cacert;
  std::optional<std::string> report;
};

struct ParsedCommandLine {
  Options options;
  // Set when the run must not start: the exit status, with help, the version
  // or a usage error already printed.
  std::optional<int> exit_status;
};

ParsedCommandLine parse_command_line(int argc, const char* const* argv);

// Overwrites the value of --password in the process's argument list, so that
// other local users cannot read it in the process list.
void wipe_password_argument(int argc, char** argv);

}  // namespace lodestow
