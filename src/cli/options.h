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
  std::optional<std::string> token_file;
  // Where the credential in force came from, for a refusal to name:
  // "--token-file /etc/lodestow/token", "LODESTOW_TOKEN", "--user" ...
  std::string credential_source;
  std::string key = "extended_id";
  std::vector<std::string> mandatory;
  bool verbose = false;
  bool quiet = false;
  bool timestamps = false;  // every console line starts with the UTC time
  bool dry_run = false;
  std::optional<std::string> cacert;
  std::optional<std::string> report;

  // Unattended runs: the resume question answered in advance, and one JSON
  // summary line as the only thing on standard output.
  bool resume = false;
  bool restart = false;
  bool json = false;
  int parallel = 1;  // 0: auto
  long throttle_timeout = 600;  // seconds
  long retry_for = 0;  // seconds; 0: the default count of retries

  // Rows the service refuses are listed in the rejects file instead of
  // ending the run.
  bool keep_going = false;
  std::optional<std::string> rejects;  // default: the csv path with .csv replaced by .rejects.csv
  int max_rejects = 100;
};

struct ParsedCommandLine {
  Options options;
  // Set when the run must not start: the exit status, with help, the version
  // or a usage error already printed.
  std::optional<int> exit_status;
  // Help or the version was asked for and shown: not a run.
  bool informational = false;
};

ParsedCommandLine parse_command_line(int argc, const char* const* argv);

// Whether --json is among the arguments, known before they are parsed, so
// that even a usage error ends with the summary line.
bool asks_for_json(int argc, const char* const* argv);
// Whether --timestamps is among the arguments, so that even the line of a
// usage error starts with the time.
bool asks_for_timestamps(int argc, const char* const* argv);

// Overwrites the values of --password and --token, and the password of a
// --server address, in the process's argument list, so that other local
// users cannot read them in the process list.
void wipe_secret_arguments(int argc, char** argv);

}  // namespace lodestow
