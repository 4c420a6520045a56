#pragma once
// The fixed text of a progress log as this program writes it:
//   {"posted_keys": ["K1", "K2"]}
// with the members a user added before posted_keys after the "{" and those
// after it before the "}". The writer puts it together from these pieces
// and both readers expect them, so they are spelled once, here.
#include <string_view>

namespace lodestow {

inline constexpr std::string_view keys_opening = "\"posted_keys\": [";
// A log with no members but posted_keys begins so.
inline constexpr std::string_view log_opening = "{\"posted_keys\": [";
// What every append writes over and puts back at the end.
inline constexpr std::string_view log_closing = "]}";

static_assert(log_opening.substr(1) == keys_opening);

}  // namespace lodestow
