#pragma once
// The dialect is detected from the first line alone: the delimiter is "," or
// ";", whichever occurs more often outside double quotes ("," on a tie); the
// quote character is always the double quote.
#include <optional>
#include <string>
#include <string_view>

namespace lodestow {

struct FirstLine {
  bool read_ok = false;   // false when the file could not be read, or the line is too long
  bool too_long = false;  // longer than max_bytes
  int error = 0;          // the system's error number of a failed read
  std::string text;       // up to and including its line end, without a byte-order mark
};

// Reads the first line of the file at descriptor fd (from offset 0, without
// moving the file position). Lines end at "\n", "\r" or "\r\n". A UTF-8
// byte-order mark before it is not part of it.
FirstLine read_first_line(int fd, std::size_t max_bytes);

std::optional<char> detect_delimiter(std::string_view first_line);

}  // namespace lodestow
