#include "upload/request_body.h"

#include <array>

namespace lodestow {
namespace {

constexpr std::array<bool, 256> make_escape_table() {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}
constexpr auto needs_escape = make_escape_table();

void append_escaped(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default:
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!needs_escape[c]) continue;
    out.append(text.data() + run_start, i - run_start);
    append_escaped(out, c);
    run_start = i + 1;
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out.push_back('"');
}

void RequestBody::start(std::string_view data_key) {
  text_.clear();
  text_ += "{\"data_key\": ";
  append_json_string(text_, data_key);
  text_ += ", \"items\": [";
  first_item_ = true;
}

// Rows reaching here passed the shape check, so their header names no field
// twice and each column is one entry.
void RequestBody::add_item(const Header& header, const Fields& fields, std::size_t key_column,
                           std::string_view key_value) {
  if (!first_item_) text_ += ", ";
  first_item_ = false;
  last_item_begin_ = text_.size();
  text_.push_back('{');
  const auto& names = header.names();
  for (std::size_t column = 0; column < names.size(); ++column) {
    if (column > 0) text_ += ", ";
    append_json_string(text_, names[column]);
    text_ += ": ";
    if (column == key_column) {
      append_json_string(text_, key_value);
    } else if (auto value = value_at(fields, column)) {
      append_json_string(text_, *value);
    } else {
      text_ += "null";
    }
  }
  text_.push_back('}');
}

std::string_view RequestBody::finish() {
  text_ += "]}";
  return text_;
}

}  // namespace lodestow
