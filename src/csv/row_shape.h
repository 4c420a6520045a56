#pragma once
// Whether a data record has the shape the header gives it. Besides a count
// of values that cannot be matched to the names, two records only look
// short: a row written with the other delimiter than the header's (every
// row then reads as one value holding the whole line), and a last record
// without a line end that stops before the header's last column (a file
// read while it is still being written). Both would send garbage or a cut
// row as if it were data.
#include <cstddef>

#include "csv/row.h"

namespace lodestow {

enum class ShapeFault {
  none,
  value_count,      // values that cannot be matched one to one to the names
  other_delimiter,  // one value holding the delimiter the header does not use
  cut_short,        // a last record without a line end, with fewer values than names
};

ShapeFault shape_fault(const Header& header, const Fields& fields, char delimiter, bool ends_with_line_end);

// The line that explains a fault other than value_count, for the console
// and the fault report; empty for value_count and none.
const char* shape_hint(ShapeFault fault, char delimiter);

}  // namespace lodestow
