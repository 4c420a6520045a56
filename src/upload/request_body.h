#pragma once
// The body of one upload request, built straight into one buffer because it
// is on the path of every row:
//   {"data_key": "...", "items": [{"<name>": "<value>", ...}, ...]}
// Entries follow the header's order; a value missing at the end of a short
// record is null; the data-key entry holds the normalised key value.
#include <cstddef>
#include <string>
#include <string_view>

#include "csv/row.h"

namespace lodestow {

class RequestBody {
 public:
  void start(std::string_view data_key);
  void add_item(const Header& header, const Fields& fields, std::size_t key_column, std::string_view key_value);
  // The finished body; valid until the next start().
  std::string_view finish();

  // Where the item last added stands in the body: its first byte and the
  // byte after its closing brace, so a part of the batch can be sent alone.
  std::size_t last_item_begin() const { return last_item_begin_; }
  std::size_t last_item_end() const { return text_.size(); }

 private:
  std::string text_;
  bool first_item_ = true;
  std::size_t last_item_begin_ = 0;
};

// Appends text (UTF-8) as a quoted JSON string, escaping only what JSON requires.
void append_json_string(std::string& out, std::string_view text);

}  // namespace lodestow
