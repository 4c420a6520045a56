#pragma once
// How a token may be shown: its first 10 characters (not bytes, so a
// multi-byte character is never cut) followed by "...". No output ever
// shows more of a token than this.
#include <string>

namespace lodestow {

inline std::string token_preview(const std::string& token) {
  std::size_t end = 0;
  for (int chars = 0; end < token.size() && chars < 10; ++chars) {
    ++end;
    while (end < token.size() && (static_cast<unsigned char>(token[end]) & 0xC0) == 0x80) ++end;
  }
  return token.substr(0, end) + "...";
}

}  // namespace lodestow
