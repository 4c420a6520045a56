#pragma once
// The batch progress display. On a terminal it is one line on standard error,
// redrawn in place with count, percentage, elapsed time, rate and time left
// (and the batches in flight, when several may be);
// other output clears it first and has it redrawn after (see LiveLine).
// When standard error is not a terminal it writes its label once and nothing
// else: no redraw codes end up in a log file.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "service/console_messages.h"

namespace lodestow {

class ProgressBar : public LiveLine {
 public:
  ProgressBar(std::string label, std::size_t total);
  ~ProgressBar() override;
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void step();
  // Shows how many batches are in flight (only called when several may be).
  void set_in_flight(std::size_t count);
  void close();

  void clear() override;
  void redraw() override;

 private:
  std::string render() const;

  std::string label_;
  std::size_t total_;
  std::size_t done_ = 0;
  std::optional<std::size_t> in_flight_;
  bool live_;
  bool open_ = true;
  std::chrono::steady_clock::time_point started_;
};

// "00:07" or "1:02:03"
std::string format_duration(double seconds);

}  // namespace lodestow
