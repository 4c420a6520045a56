#pragma once
#include <string>
#include <string_view>

namespace lodestow {

// "14:03:07.250113", or "14:03:07" when the microseconds are exactly zero.
std::string format_time_of_day(int hours, int minutes, int seconds, long microseconds);

// Verbose lines: the local time of day, a blank, the message; nothing at all
// when verbose output is off.
class VerboseLog {
 public:
  explicit VerboseLog(bool enabled) : enabled_(enabled) {}
  bool enabled() const { return enabled_; }
  void operator()(std::string_view msg) const;

 private:
  bool enabled_;
};

}  // namespace lodestow
