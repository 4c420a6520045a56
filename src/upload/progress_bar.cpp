/*
 * Shows on standard error how far a run of batches has come. step() and set_in_flight() update the
 * counters, and the text is built afresh from them each time it is written: render() passes them
 * to progress_line() for the live line, plain_line() formats them for a log. The live line reckons
 * its rate in batches, the plain one in rows. close() ends the display once, whether called
 * directly or by the destructor.
 */
#include "upload/progress_bar.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/terminal_width.h"

namespace lodestow {
namespace {

constexpr std::size_t bar_width = 30;
constexpr std::size_t min_bar_width = 5;  // narrower, a bar says nothing the percentage does not
constexpr auto plain_line_interval = std::chrono::seconds(30);

}  // namespace

// Rounds to whole seconds before splitting, so 59.6 gives 01:00 and not 00:60. A negative time
// counts as zero.
std::string format_duration(double seconds) {
  long total = std::lround(std::max(0.0, seconds));
  long hours = total / 3600;
  long minutes = (total / 60) % 60;
  long secs = total % 60;
  if (hours > 0) return fmt::format("{}:{:02}:{:02}", hours, minutes, secs);
  return fmt::format("{:02}:{:02}", minutes, secs);
}

// live_ is worked out from quiet_, and last_plain_line_ from started_, so the fields must stay
// declared in that order.
ProgressBar::ProgressBar(std::string label, std::size_t total_batches, std::size_t total_rows)
    : label_(std::move(label)), total_(total_batches), total_rows_(total_rows), quiet_(is_quiet()),
      live_(!quiet_ && stderr_can_redraw()), started_(Clock::now()), last_plain_line_(started_) {
  if (live_) {
    watch_terminal_width();
    set_live_line(this);
    redraw();
  } else if (!quiet_) {
    print_notice(label_);
  }
}

ProgressBar::~ProgressBar() { close(); }

void ProgressBar::step(std::size_t rows_taken, std::size_t rows_refused, bool batch_done) {
  if (batch_done) ++done_;
  rows_done_ += rows_taken;
  rows_refused_ += rows_refused;
  if (live_) {
    clear();
    redraw();
  } else {
    maybe_write_plain_line();
  }
}

void ProgressBar::set_in_flight(std::size_t count) {
  // Until the first call the count is empty, which differs from 0, so even a first count of 0 is
  // stored and shown.
  if (in_flight_ == count) return;
  in_flight_ = count;
  if (live_ && open_) {
    clear();
    redraw();
  }
}

void ProgressBar::maybe_write_plain_line() {
  if (quiet_) return;
  // With 25 batches, 7 done give 70 / 25 = 2 and 8 done give 3, which brings a new line. No
  // batches at all counts as finished.
  const std::size_t tenth = total_ == 0 ? 10 : done_ * 10 / total_;
  const Clock::time_point now = Clock::now();
  if (tenth == last_tenth_ && now - last_plain_line_ < plain_line_interval) return;
  last_tenth_ = tenth;
  last_plain_line_ = now;
  print_notice(plain_line());
}

std::string ProgressBar::plain_line() const {
  double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
  // The rate and the time left go by the rows settled, refused ones too.
  const std::size_t settled = rows_done_ + rows_refused_;
  double rate = elapsed > 0 ? static_cast<double>(settled) / elapsed : 0.0;
  // After 600 of 1000 rows in 30 seconds the rate is 20, so 400 / 20 leaves 00:20. The comparison
  // keeps the unsigned subtraction from wrapping.
  std::string left =
      rate > 0 ? format_duration(static_cast<double>(total_rows_ > settled ? total_rows_ - settled : 0) / rate) : "?";
  std::string refused = rows_refused_ > 0 ? fmt::format(", {} refused", rows_refused_) : std::string();
  std::string flight = in_flight_ ? fmt::format(", {} in flight", *in_flight_) : std::string();
  return fmt::format("Posted {}/{} batches, {}/{} rows{}, {:.0f} rows/s, {} left{}", done_, total_, rows_done_,
                     total_rows_, refused, rate, left, flight);
}

void ProgressBar::close() {
  if (!open_) return;
  open_ = false;
  if (live_) {
    // Withdrawn before the last line is written, so that later output neither clears nor redraws a
    // line that is finished, nor reaches a destroyed object.
    set_live_line(nullptr);
    std::fputs(("\r" + line_stamp() + render() + "\n").c_str(), stderr);
    std::fflush(stderr);
  }
}

void ProgressBar::clear() {
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
}

void ProgressBar::redraw() {
  std::fputs((line_stamp() + render()).c_str(), stderr);
  std::fflush(stderr);
}

std::string ProgressBar::render() const {
  ProgressFigures figures{label_, done_, total_, std::chrono::duration<double>(Clock::now() - started_).count(),
                          in_flight_, rows_refused_};
  // A time stamp before the bar takes its share of the width.
  std::optional<std::size_t> columns = terminal_columns();
  if (columns) *columns -= std::min(*columns, line_stamp().size());
  return progress_line(figures, columns);
}

std::string progress_line(const ProgressFigures& f, std::optional<std::size_t> columns) {
  // done must not exceed total: the batches left and the unfilled part of the bar are unsigned
  // subtractions.
  double fraction = f.total == 0 ? 1.0 : static_cast<double>(f.done) / static_cast<double>(f.total);
  double rate = f.elapsed_seconds > 0 ? static_cast<double>(f.done) / f.elapsed_seconds : 0.0;
  std::string left = rate > 0 ? format_duration(static_cast<double>(f.total - f.done) / rate) : "?";
  std::string refused = f.refused > 0 ? fmt::format(", {} refused", f.refused) : std::string();
  std::string flight = f.in_flight ? fmt::format(", {} in flight", *f.in_flight) : std::string();
  std::string head = fmt::format("{}: {:3.0f}%|", f.label, fraction * 100);
  std::string tail = fmt::format("| {}/{} [{}<{}, {:.2f} batch/s{}{}]", f.done, f.total,
                                 format_duration(f.elapsed_seconds), left, rate, refused, flight);
  std::size_t width = bar_width;
  if (columns) {
    const std::size_t room = *columns > 0 ? *columns - 1 : 0;
    const std::size_t fixed = head.size() + tail.size();
    // With 70 fixed characters, 80 columns leave room for 79 and the bar gets 9; 75 columns leave
    // 74, one short of the smallest bar.
    if (fixed + min_bar_width > room) {
      std::string counts = fmt::format("{}/{}", f.done, f.total);
      return counts.substr(0, std::max<std::size_t>(room, 1));
    }
    width = std::min(bar_width, room - fixed);
  }
  // Rounded down: a quarter of 30 is 7.5, drawn as 7 marks and 23 spaces.
  auto filled = static_cast<std::size_t>(fraction * static_cast<double>(width));
  return head + std::string(filled, '#') + std::string(width - filled, ' ') + tail;
}

}  // namespace lodestow
