#pragma once
// A length of time as an operator writes it on a command line or in a
// crontab: "90" or "90s", "30m", "2h". Whole numbers only; one unit.
#include <optional>
#include <string_view>

namespace lodestow {

// The duration in seconds; nullopt for anything else (no number, another
// unit, a sign, more than a week).
std::optional<long> duration_seconds(std::string_view text);

}  // namespace lodestow
