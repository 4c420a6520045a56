#pragma once
// Where the crash test stops a run: the moments it kills at, and the other
// ways it ends a run inside an append to the progress log.
#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace lodestow::testing {

inline constexpr std::size_t crash_batch_rows = 1000;  // the batch size of extended_id uploads
// What one batch adds to the log: ", " and a quoted key of 11 characters per row.
inline constexpr std::size_t appended_per_batch = crash_batch_rows * (2 + 13);

// When to kill a run: after a random time, or a random few microseconds
// after a given verbose line appeared for the count-th time. Timed kills
// spread over the whole run, which is mostly waiting for answers; aimed
// kills reach the short stretches around the log rewrites, which take a few
// milliseconds out of every batch's thirty.
struct KillPlan {
  int delay_ms = 0;       // timed: after this long
  std::string marker;     // aimed: after this line ...
  std::size_t count = 0;  // ... appeared this often,
  int extra_us = 0;       // and this much longer
  long limit_above = 0;   // not killed: a file size limit this far above the log's size
  long tear_append = 0;   // torn: the run's append number this (from 1) ...
  long tear_bytes = 0;    // ... stops after this many of its bytes, and the run is killed there

  std::string describe() const {
    if (tear_append > 0) {
      return "append #" + std::to_string(tear_append) + " torn after " + std::to_string(tear_bytes) + " bytes";
    }
    if (limit_above > 0) return "file size limit " + std::to_string(limit_above) + " bytes above the log";
    if (marker.empty()) return "kill after " + std::to_string(delay_ms) + " ms";
    const auto first = marker.find_first_not_of(' ');
    const auto shown = marker.substr(first, marker.find_last_not_of(" \n") + 1 - first);
    return "kill " + std::to_string(extra_us) + " us after \"" + shown + "\" #" + std::to_string(count);
  }
};

KillPlan draw_kill_plan(std::mt19937& random);

// Where a run was when it was stopped, told by the last verbose line it
// printed (each is flushed as it is written): an index into phases. Only
// for the report: the checks do not depend on it.
extern const std::vector<std::string> phases;
std::size_t phase_of(const std::string& output);

}  // namespace lodestow::testing
