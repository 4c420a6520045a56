#pragma once
// Writing one CSV value: quoted only where it must be (a comma, a double
// quote or a line end in it), with quotes inside doubled, so that any
// spreadsheet or CSV reader gets the value back as it was.
#include <string>
#include <string_view>

namespace lodestow {

void append_csv_value(std::string& out, std::string_view text);

}  // namespace lodestow
