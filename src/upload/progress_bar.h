#pragma once
// The batch progress display, on standard error.
//
// On a terminal it is one line redrawn in place with count, percentage,
// elapsed time, rate and time left (and the batches in flight, when several
// may be); other output clears it first and has it
// redrawn after (see LiveLine); it is fitted to the terminal's width, read
// at the start and again whenever the terminal is resized. Elsewhere (a CI log, a file, a terminal
// that cannot redraw) it writes its label, then a plain line at every tenth
// of the batches and, when a batch ends 30 seconds or more after the last
// line, at that batch too: batches done, rows taken, the rate and the time
// left. No redraw codes end up in a log file.
//
// A batch is done when every row of it is settled: taken by the service, or
// (--keep-going) refused. Refused rows are shown beside the rows taken once
// there are any; "in flight" counts the requests on the wire, not batches
// waiting to be sent again.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/console_messages.h"

namespace lodestow {

class ProgressBar : public LiveLine {
 public:
  ProgressBar(std::string label, std::size_t total_batches, std::size_t total_rows);
  ~ProgressBar() override;
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Rows settled: those of a batch, or of a part of one (batch_done false
  // until its last part), taken or refused.
  void step(std::size_t rows_taken, std::size_t rows_refused, bool batch_done);
  // Shows how many requests are on the wire (only called when several may be).
  void set_in_flight(std::size_t count);
  void close();

  void clear() override;
  void redraw() override;

 private:
  using Clock = std::chrono::steady_clock;

  std::string render() const;
  std::string plain_line() const;
  void maybe_write_plain_line();

  std::string label_;
  std::size_t total_;
  std::size_t total_rows_;
  std::size_t done_ = 0;
  std::size_t rows_done_ = 0;  // taken
  std::size_t rows_refused_ = 0;
  std::optional<std::size_t> in_flight_;
  bool quiet_;  // --quiet: nothing is shown
  bool live_;
  bool open_ = true;
  Clock::time_point started_;
  Clock::time_point last_plain_line_;
  std::size_t last_tenth_ = 0;
};

// "00:07" or "1:02:03"
std::string format_duration(double seconds);

// What the live line shows at one moment.
struct ProgressFigures {
  std::string_view label;
  std::size_t done = 0;
  std::size_t total = 0;
  double elapsed_seconds = 0;
  std::optional<std::size_t> in_flight;
  std::size_t refused = 0;  // rows; shown when there are any
};

// The live line, at most columns - 1 characters wide when the terminal's
// width is known (the last column stays free, so the cursor never wraps):
// the bar shrinks to fit, and where even a short bar does not fit, the
// counts alone are shown.
std::string progress_line(const ProgressFigures& figures, std::optional<std::size_t> columns);

}  // namespace lodestow
