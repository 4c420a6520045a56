#pragma once
// The one test for ASCII control characters (0x00-0x1F and DEL) in text that
// goes into a header line, a URL or a message: a line break there would end
// the line early, and other control bytes are read differently by each
// receiver. Callers that accept a tab (header values) say so.
#include <algorithm>
#include <string_view>

namespace lodestow {

inline constexpr bool is_control_character(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// Where the first control character of text stands, npos when none;
// characters in allowed do not count.
inline std::string_view::size_type find_control_character(std::string_view text, std::string_view allowed = {}) {
  auto found = std::find_if(text.begin(), text.end(), [allowed](char c) {
    return is_control_character(c) && allowed.find(c) == std::string_view::npos;
  });
  return found == text.end() ? std::string_view::npos : static_cast<std::string_view::size_type>(found - text.begin());
}

inline bool has_control_character(std::string_view text, std::string_view allowed = {}) {
  return find_control_character(text, allowed) != std::string_view::npos;
}

}  // namespace lodestow
