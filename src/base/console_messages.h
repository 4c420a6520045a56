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
//
// Error lines that come by the million (an empty mandatory value in every
// row) may be listed through a buffer instead: whole lines are gathered and
// written in large blocks, and the buffer is written out before anything
// else is shown, so the order of all lines stays as they were said.
//
// With timestamps on (--timestamps), every line and prompt starts with the
// UTC time in RFC 3339 ("2025-01-05T02:30:00Z ").
#include <cstddef>
#include <string>
#include <string_view>

namespace lodestow {

// Shows msg as an error line on standard error, red on a terminal.
void print_error(std::string_view msg);
// As print_error, through the buffer of listed lines: for error lines that
// may come by the million.
void list_error(std::string_view msg);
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
// Writes out the lines waiting in the buffer of listed lines.
void flush_listed_errors();

// From now on, what would go to standard output goes to standard error.
void send_results_to_stderr();
bool results_go_to_stderr();

// --quiet: the lines that only tell how the run goes (the settings banner,
// the announcement of the batches, progress) are left out; faults,
// failures, questions and the summary are shown as always. Those lines ask
// is_quiet() before they are written.
void set_quiet();
bool is_quiet();

// --timestamps: every line shown from now on starts with the UTC time.
void set_timestamps();
// "2025-01-05T02:30:00Z " while timestamps are on, else empty.
std::string line_stamp();
// The same into out (at least stamp_capacity bytes) without allocating;
// returns its length (0 while timestamps are off).
inline constexpr std::size_t stamp_capacity = 32;
std::size_t line_stamp_into(char* out) noexcept;

// "2025-01-05T02:30:00Z": a time in seconds since the epoch, in UTC, as
// RFC 3339 writes it.
std::string utc_rfc3339(long long seconds_since_epoch);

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
