/*
 * Judges a record by its number of values, the content of a lone value and its line end, and words
 * a hint for the faults that have one. The first test that matches decides the fault.
 */
#include "csv/row_shape.h"

namespace lodestow {

ShapeFault shape_fault(const Header& header, const Fields& fields, char delimiter, bool ends_with_line_end) {
  // Short rows pass here; surplus values or a header that repeats a name do not.
  if (!header.fits(fields.size())) return ShapeFault::value_count;
  const std::size_t names = header.names().size();
  const char other = delimiter == ',' ? ';' : ',';
  // Under the header "a;b" the row "1,2" is one value holding ",". With a single name such a value
  // is ordinary data.
  if (names >= 2 && fields.size() == 1 && fields.front().find(other) != std::string_view::npos) {
    return ShapeFault::other_delimiter;
  }
  if (!ends_with_line_end && fields.size() < names) return ShapeFault::cut_short;
  return ShapeFault::none;
}

const char* shape_hint(ShapeFault fault, char delimiter) {
  switch (fault) {
    case ShapeFault::other_delimiter:
      return delimiter == ','
                 ? "The header is separated by \",\" but the row by \";\": every row must use the header's delimiter."
                 : "The header is separated by \";\" but the row by \",\": every row must use the header's delimiter.";
    case ShapeFault::cut_short:
      return "The last row has no line end and fewer values than the header: the file may still be being written.";
    case ShapeFault::none:
    case ShapeFault::value_count:
      break;
  }
  return "";
}

}  // namespace lodestow
