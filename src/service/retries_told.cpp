#include "service/retries_told.h"

#include <fmt/core.h>

#include "base/console_messages.h"

namespace lodestow {

void show_retry_notice(std::string_view line) {
  if (!is_quiet()) print_notice(line);
}

bool retries_held_back(int retries) { return retries > 0 && is_quiet(); }

std::string with_retries_told(std::string failure, int retries, std::chrono::steady_clock::duration over) {
  const auto seconds = std::chrono::round<std::chrono::seconds>(over).count();
  const std::string count = fmt::format("after {} {}", retries, retries == 1 ? "retry" : "retries");
  const std::string span = fmt::format(" over {} s", seconds);
  if (const auto named = failure.find(" " + count); named != std::string::npos) {
    return failure.insert(named + 1 + count.size(), span);
  }
  if (const auto colon = failure.find(": "); colon != std::string::npos) {
    return failure.insert(colon, " " + count + span);
  }
  return failure + " (" + count + span + ")";
}

}  // namespace lodestow
