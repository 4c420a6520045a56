#include "crash/kill_plan.h"

#include <utility>

namespace lodestow::testing {

KillPlan draw_kill_plan(std::mt19937& random) {
  auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  KillPlan plan;
  switch (pick(0, 7)) {
    case 0:  // start-up, validation, login and the log's preparation
      plan.delay_ms = pick(0, 49);
      break;
    case 1:
    case 2:  // anywhere in the first ten batches or so
      plan.delay_ms = pick(0, 399);
      break;
    case 3:  // while the log is written out before the first request
      plan.marker = "writing log_data";
      plan.count = 1;
      plan.extra_us = pick(0, 6000);
      break;
    case 4:  // the service has answered, the log does not list the batch yet
      plan.marker = " posted\n";
      plan.count = static_cast<std::size_t>(pick(1, 3));
      plan.extra_us = pick(0, 100);
      break;
    case 5:  // inside a log append: one write and fdatasync
      plan.marker = "saving processed to logfile";
      plan.count = static_cast<std::size_t>(pick(1, 3));
      plan.extra_us = pick(0, 6000);
      break;
    case 6:  // inside the first bytes of an append, above all its first: "," over the old "]"
      plan.tear_append = pick(1, 3);
      plan.tear_bytes = pick(0, 3) == 0 ? pick(2, static_cast<int>(appended_per_batch)) : 1;
      break;
    default:  // the next append crosses the file size limit (it adds 15,000 bytes)
      plan.limit_above = pick(1, static_cast<int>(appended_per_batch) - 1);
      break;
  }
  return plan;
}

const std::vector<std::string> phases = {
    "start-up", "validation", "login", "log preparation", "before the first request", "during a request",
    "between answer and log append", "during a log append", "after a log append"};

std::size_t phase_of(const std::string& output) {
  static const std::vector<std::pair<std::string, std::size_t>> markers = {
      {"checking row", 1},       {"done validating", 2},         {"Logging in with", 2},
      {"LOG FILE EXISTS", 3},    {"writing log_data", 3},        {"log_data saved", 4},
      {"posting batch ", 5},     {" posted\n", 6},               {"items updated", 6},
      {"saving processed to logfile", 7}, {"logged result data", 8}};
  std::size_t phase = 0;
  std::size_t latest = 0;
  for (const auto& [marker, marker_phase] : markers) {
    const auto at = output.rfind(marker);
    if (at != std::string::npos && at + 1 > latest) {
      latest = at + 1;
      phase = marker_phase;
    }
  }
  return phase;
}

}  // namespace lodestow::testing
