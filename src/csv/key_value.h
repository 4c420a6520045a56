#pragma once
#include <optional>
#include <string_view>

namespace lodestow {

inline constexpr std::string_view extended_id = "extended_id";

// Whether the data key switches on the extended_id rules (exact spelling).
inline bool is_extended_id(std::string_view data_key) { return data_key == extended_id; }

// With the extended_id rules, a key value that begins (ignoring case) with
// "http:" or "https:" is a URL whose fifth "/"-separated piece is the key
// value proper. Returns nullopt for a URL without that piece; any other value
// is its own key value.
std::optional<std::string_view> normalize_key_value(bool extended_id_rules, std::string_view value);

bool is_url_form(std::string_view value);

// What the check makes of a row's raw key value: the key value it holds for
// the row, or why it refuses it. The duplicate check reads rows again by the
// same rule, so the two can never disagree about which rows hold a key.
enum class KeyFault { none, missing, too_short, bad_url };
struct CheckedKey {
  KeyFault fault;
  std::string_view value;  // the normalised key value when fault is none
};
CheckedKey check_key_value(bool extended_id_rules, std::optional<std::string_view> raw);

}  // namespace lodestow
