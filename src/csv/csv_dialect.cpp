/*
 * Fetches a file's first line with pread, then drops a leading byte-order mark; the delimiter is
 * chosen separately, by counting in the text alone, without touching the file.
 */
#include "csv/csv_dialect.h"

#include <unistd.h>

#include <cerrno>

#include "csv/csv_reader.h"

namespace lodestow {

namespace {

FirstLine read_line_with_mark(int fd, std::size_t max_bytes) {
  FirstLine line;
  char chunk[4096];
  off_t offset = 0;
  for (;;) {
    ssize_t got = ::pread(fd, chunk, sizeof chunk, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      line.error = errno;
      return line;
    }
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      char c = chunk[i];
      line.text.push_back(c);
      if (c == '\n') {
        line.read_ok = true;
        return line;
      }
      if (c == '\r') {
        // A "\r" may be followed by "\n" in the next chunk.
        char next = 0;
        // When "\r" is the chunk's last byte, one more byte is read from the file; if none comes,
        // "\r" alone ends the line.
        ssize_t more = (i + 1 < got) ? 1 : ::pread(fd, &next, 1, offset + got);
        if (i + 1 < got) next = chunk[i + 1];
        if (more == 1 && next == '\n') line.text.push_back('\n');
        line.read_ok = true;
        return line;
      }
    }
    offset += got;
    // The mark is still in the text here, so its bytes are allowed on top of max_bytes.
    if (line.text.size() > max_bytes + byte_order_mark.size()) {
      line.too_long = true;
      return line;
    }
  }
  // The file ended without a line end: what was gathered is the line, empty for an empty file.
  line.read_ok = true;
  return line;
}

}  // namespace

FirstLine read_first_line(int fd, std::size_t max_bytes) {
  FirstLine line = read_line_with_mark(fd, max_bytes);
  if (std::string_view(line.text).starts_with(byte_order_mark)) line.text.erase(0, byte_order_mark.size());
  return line;
}

// In "a;b",c;d;e the quoted semicolon is passed over, so one comma stands against two semicolons
// and ';' is chosen.
std::optional<char> detect_delimiter(std::string_view first_line) {
  std::size_t commas = 0;
  std::size_t semicolons = 0;
  bool quoted = false;
  for (char c : first_line) {
    if (c == '"') {
      quoted = !quoted;  // a doubled quote toggles twice and changes nothing
    } else if (!quoted) {
      commas += c == ',';
      semicolons += c == ';';
    }
  }
  if (commas == 0 && semicolons == 0) return std::nullopt;
  return semicolons > commas ? ';' : ',';
}

}  // namespace lodestow
