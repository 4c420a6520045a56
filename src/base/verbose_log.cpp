/*
 * Puts the local time of day before a message and prints both as one console line, or does nothing
 * when the log is disabled.
 */
#include "base/verbose_log.h"

#include <fmt/core.h>
#include <sys/time.h>

#include <ctime>

#include "base/console_messages.h"

namespace lodestow {

std::string format_time_of_day(int hours, int minutes, int seconds, long microseconds) {
  if (microseconds == 0) return fmt::format("{:02}:{:02}:{:02}", hours, minutes, seconds);
  return fmt::format("{:02}:{:02}:{:02}.{:06}", hours, minutes, seconds, microseconds);
}

void VerboseLog::operator()(std::string_view msg) const {
  // Tested before the clock is read, so a disabled log formats nothing.
  if (!enabled_) return;
  timeval now{};
  ::gettimeofday(&now, nullptr);
  std::tm local{};
  ::localtime_r(&now.tv_sec, &local);
  print_line(format_time_of_day(local.tm_hour, local.tm_min, local.tm_sec, now.tv_usec) + " " + std::string(msg));
}

}  // namespace lodestow
