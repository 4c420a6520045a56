/*
 * Builds the JSON escape of one byte. write_json_escape fills the caller's buffer without a
 * terminating null, so its returned length matters; append_json_escape uses it through a local
 * buffer.
 */
#include "base/json_escape.h"

#include <cstring>

namespace lodestow {

std::size_t write_json_escape(char* out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  out[0] = '\\';
  switch (c) {
    case '"': out[1] = '"'; return 2;
    case '\\': out[1] = '\\'; return 2;
    case '\n': out[1] = 'n'; return 2;
    case '\r': out[1] = 'r'; return 2;
    case '\t': out[1] = 't'; return 2;
    case '\b': out[1] = 'b'; return 2;
    case '\f': out[1] = 'f'; return 2;
    default:
      std::memcpy(out + 1, "u00", 3);
      out[4] = hex[c >> 4];
      out[5] = hex[c & 0xF];
      return 6;
  }
}

void append_json_escape(std::string& out, unsigned char c) {
  char escape[max_json_escape_bytes];
  out.append(escape, write_json_escape(escape, c));
}

}  // namespace lodestow
