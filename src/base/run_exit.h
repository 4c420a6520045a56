#pragma once
// A phase that must end the program raises RunExit instead of calling exit():
// the stack unwinds, files are closed, and main turns it into the exit status.
#include <stdexcept>
#include <string>

namespace lodestow {

namespace exit_status {
inline constexpr int ok = 0;
inline constexpr int invalid_file = 1;
inline constexpr int usage = 2;
inline constexpr int service = 3;
inline constexpr int log_write = 4;
// Out of memory or any failure the program has no message of its own for.
// Kept apart from 1 so that a script never takes it for a fault in the CSV.
inline constexpr int internal = 5;
// The run finished, but the service refused some rows (--keep-going).
inline constexpr int rows_refused = 6;
// Ended by a signal: 128 + its number. Ctrl-C (and end of input at a
// question) is 130, SIGHUP 129, SIGTERM 143.
inline constexpr int interrupted = 130;
inline constexpr int hung_up = 129;
inline constexpr int terminated = 143;
inline constexpr bool is_interruption(int status) {
  return status == interrupted || status == hung_up || status == terminated;
}
}  // namespace exit_status

class RunExit : public std::runtime_error {
 public:
  // An empty message means everything the operator needs was already shown.
  // A hint is a second, plain line that says what to do instead.
  RunExit(int status, std::string message = {}, std::string hint = {})
      : std::runtime_error(std::move(message)), status_(status), hint_(std::move(hint)) {}
  int status() const { return status_; }
  bool has_message() const { return what()[0] != '\0'; }
  const std::string& hint() const { return hint_; }

  // The word a machine-readable summary gives this end when the exit status
  // alone would file it with others: a file that changed during the run
  // ends with the status of a faulty file, yet nothing is wrong with it.
  RunExit& summarized_as(std::string word) {
    summary_word_ = std::move(word);
    return *this;
  }
  const std::string& summary_word() const { return summary_word_; }

 private:
  int status_;
  std::string hint_;
  std::string summary_word_;
};

}  // namespace lodestow
