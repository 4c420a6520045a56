/*
 * Reduces a key value given as a URL to the one path piece that identifies it, returning a view
 * into the caller's text.
 */
#include "upload/key_value.h"

#include <cctype>

namespace lodestow {
namespace {

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only the text is lowered, so the prefix must be given in lower case.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_url_form(std::string_view value) {
  return starts_with_ci(value, "http:") || starts_with_ci(value, "https:");
}

std::optional<std::string_view> normalize_key_value(bool extended_id_rules, std::string_view value) {
  if (!extended_id_rules || !is_url_form(value)) return value;
  std::size_t piece_start = 0;
  for (int piece = 0; piece < 4; ++piece) {
    std::size_t slash = value.find('/', piece_start);
    if (slash == std::string_view::npos) return std::nullopt;
    piece_start = slash + 1;
  }
  std::size_t piece_end = value.find('/', piece_start);
  return value.substr(piece_start, piece_end == std::string_view::npos ? value.npos : piece_end - piece_start);
}

}  // namespace lodestow
