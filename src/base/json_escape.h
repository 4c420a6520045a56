#pragma once
// The escape JSON requires for a quote, a backslash or a control character
// (below U+0020): the short forms where JSON has one, else \u00xx with
// lower-case digits. Both JSON writers of the program (the request bodies
// and the progress log) escape these bytes the same way.
#include <cstddef>
#include <string>

namespace lodestow {

inline constexpr std::size_t max_json_escape_bytes = 6;

// Writes the escape of c, which must be '"', '\\' or below 0x20, at out
// (room for max_json_escape_bytes); returns the bytes written.
std::size_t write_json_escape(char* out, unsigned char c);
// Appends the escape of c, which must be '"', '\\' or below 0x20.
void append_json_escape(std::string& out, unsigned char c);

}  // namespace lodestow
