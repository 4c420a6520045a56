#pragma once
// The wait a Retry-After header asks for. HTTP gives it in two forms: a
// number of seconds ("120"), or the date after which to try again
// ("Wed, 21 Oct 2015 07:28:00 GMT"), which a recipient must also accept in
// the two obsolete forms ("Wednesday, 21-Oct-15 07:28:00 GMT" and
// "Wed Oct 21 07:28:00 2015"). The forms are read strictly: anything else
// gives no advice, and the caller waits by its own rule. "now" is passed in,
// so the rule is tested with a fixed clock.
#include <chrono>
#include <optional>
#include <string_view>

namespace lodestow {

// Whole seconds to wait, rounded up, from now: 0 for a date already past; a
// number too large for a long gives the largest one (the caller caps it).
// Blanks and the line end around the value are ignored.
std::optional<long> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace lodestow
