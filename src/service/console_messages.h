#pragma once
// Every line the program shows goes through here, so that each one is
// flushed as written (standard output and standard error interleave in
// order when merged) and a live progress line on the terminal is cleared
// before a line is written and drawn again after it.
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
// Text without a line end on standard output (a prompt).
void print_prompt(std::string_view text);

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
