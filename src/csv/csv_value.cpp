/*
 * Appends to what out already holds, leaving separators to the caller: a"b becomes "a""b", empty
 * text adds nothing.
 */
#include "csv/csv_value.h"

namespace lodestow {

void append_csv_value(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace lodestow
