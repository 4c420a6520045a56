#pragma once
// A night that recovers by itself should leave nothing for cron to mail.
// Under --quiet the notices of retries and of a throttling service are held
// back; a run that fails after all tells them in its one failure line
// ("Upload failed for batch 1 (rows 1-1000) after 4 retries over 15 s: ..."),
// and --json counts them. Without --quiet each notice is shown as it comes.
#include <chrono>
#include <string>
#include <string_view>

namespace lodestow {

// Shown on standard error, unless --quiet holds it back.
void show_retry_notice(std::string_view line);

// Whether a failure line must tell retries the console did not show.
bool retries_held_back(int retries);

// failure with "after N retries over S s" told: joined to the count the
// line already names, else put before its first ": ".
std::string with_retries_told(std::string failure, int retries, std::chrono::steady_clock::duration over);

}  // namespace lodestow
