/*
 * Words an upload's failure line so that it names the batch and its rows.
 */
#include "upload/run_outcome.h"

#include <fmt/core.h>

namespace lodestow {

std::string name_failed_batch(std::string_view service_message, const FailedBatch& failed) {
  const std::string named = fmt::format("for batch {} (rows {}-{})", failed.batch, failed.first_row, failed.last_row);
  constexpr std::string_view opening = "Upload failed";
  if (service_message.starts_with(opening)) {
    return fmt::format("{} {}{}", opening, named, service_message.substr(opening.size()));
  }
  // A message with another opening is kept whole: "timed out" gives "... (rows 1-5): timed out".
  return fmt::format("Upload failed {}: {}", named, service_message);
}

}  // namespace lodestow
