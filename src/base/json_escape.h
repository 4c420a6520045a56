#pragma once
// The escape JSON requires for a quote, a backslash or a control character
// (below U+0020): the short forms where JSON has one, else \u00xx with
// lower-case digits. Both JSON writers of the program (the request bodies
// and the progress log) escape these bytes the same way.
#include <string>

namespace lodestow {

// Appends the escape of c, which must be '"', '\\' or below 0x20.
void append_json_escape(std::string& out, unsigned char c);

}  // namespace lodestow
