#pragma once
// The progress log as the crash test finds it after a stop: whole, cut
// short inside its list of keys, or something else (a fault).
#include <cstddef>
#include <string>
#include <vector>

namespace lodestow::testing {

struct LogState {
  bool exists = false;
  bool cut = false;  // cut short inside its list of keys
  std::vector<std::string> keys;
  std::string problem;  // empty when the file is a complete log or one cut short
};

// The log at path, read with the rules of the program's own writer.
LogState read_log(const std::string& path);

// The complete keys of log (read from path) before the length the log's
// lock file recorded when the last append began: where a cut append began.
std::size_t keys_before_recorded_length(const std::string& path, const LogState& log);

}  // namespace lodestow::testing
