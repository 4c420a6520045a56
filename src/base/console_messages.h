#pragma once
// Every line the program shows goes through here, so that each one is
// flushed as written (standard output and standard error interleave in
// order when merged) and a live progress line on the terminal is cleared
// before a line is written and drawn again after it.
//
// Results and dialogue go to standard output, unless the run was asked to
// keep standard output for its machine-readable summary: then they go to
// standard error too. Colour is used only on a terminal, and never when
// NO_COLOR is set (non-empty) or TERM is "dumb".
#include <string>
#include <string_view>

namespace lodestow {

// Shows msg as an error line on standard error, red on a terminal.
void print_error(std::string_view msg);
// Shows msg as a success line on standard output, green on a terminal.
void print_success(std::string_view msg);
// A plain line on standard output.
void print_line(std::string_view msg);
// A plain line on standard error (notices that are not results).
void print_notice(std::string_view msg);
// Text without a line end (a prompt): on standard output, or on standard
// error when standard output is not a terminal and standard error is, so
// that a person still sees the question.
void print_prompt(std::string_view text);

// From now on, what would go to standard output goes to standard error.
void send_results_to_stderr();

// --quiet: the lines that only tell how the run goes (the settings banner,
// the announcement of the batches, progress) are left out; faults,
// failures, questions and the summary are shown as always. Those lines ask
// is_quiet() before they are written.
void set_quiet();
bool is_quiet();

// The last line shown by print_error, for the run's summary.
const std::string& last_error_line();

// Whether a line may be redrawn in place on standard error: a terminal
// that understands the codes for it.
bool stderr_can_redraw();

// A line drawn in place on the terminal (the progress bar) registers itself,
// so other output can step around it.
class LiveLine {
 public:
  virtual ~LiveLine() = default;
  virtual void clear() = 0;
  virtual void redraw() = 0;
};
void set_live_line(LiveLine* line);

}  // namespace lodestow
