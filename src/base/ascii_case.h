#pragma once
// Case-insensitive handling of ASCII text (schemes, host names, URL prefixes,
// operator answers); bytes outside ASCII are left as they are.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace lodestow {

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  return out;
}

// prefix is given in lower case. ASCII letters only, whatever the locale:
// this runs on every key of a file of millions of rows.
inline bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != prefix[i]) return false;
  }
  return true;
}

}  // namespace lodestow
