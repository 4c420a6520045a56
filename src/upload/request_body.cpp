#include "upload/request_body.h"

#include <array>

#include "base/json_escape.h"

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

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!needs_escape[c]) continue;
    out.append(text.data() + run_start, i - run_start);
    append_json_escape(out, c);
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
