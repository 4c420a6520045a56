#include "csv/key_value.h"

#include "base/ascii_case.h"

namespace lodestow {
bool is_url_form(std::string_view value) {
  return starts_with_ignoring_case(value, "http:") || starts_with_ignoring_case(value, "https:");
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
