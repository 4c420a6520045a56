#include "csv/key_value.h"

#include "base/ascii_case.h"

namespace lodestow {
namespace {

constexpr std::size_t min_extended_id_length = 9;

// Counts only as far as it must: this runs for the key of every row.
bool has_fewer_characters(std::string_view text, std::size_t wanted) {
  if (text.size() < wanted) return true;
  if (text.size() >= wanted * 4) return false;  // a character is at most 4 bytes
  std::size_t count = 0;
  for (char c : text) {
    count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (count == wanted) return false;
  }
  return true;
}

}  // namespace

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

// A URL whose key piece is empty names no code either.
CheckedKey check_key_value(bool extended_id_rules, std::optional<std::string_view> raw) {
  if (!raw || raw->empty()) return {KeyFault::missing, {}};
  if (extended_id_rules && has_fewer_characters(*raw, min_extended_id_length)) return {KeyFault::too_short, {}};
  auto value = normalize_key_value(extended_id_rules, *raw);
  if (!value || value->empty()) return {KeyFault::bad_url, {}};
  return {KeyFault::none, *value};
}

}  // namespace lodestow
