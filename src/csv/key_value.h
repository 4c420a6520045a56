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

}  // namespace lodestow
