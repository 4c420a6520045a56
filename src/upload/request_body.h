#pragma once
// The body of one upload request, built straight into one buffer because it
// is on the path of every row:
//   {"data_key": "...", "items": [{"<name>": "<value>", ...}, ...]}
// Entries follow the header's order; a value missing at the end of a short
// record is null; the data-key entry holds the normalised key value.
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  std::size_t last_item_end() const { return size_; }

 private:
  void use_names_of(const Header& header);
  // Room for this many more bytes at the end of the body.
  char* room_for(std::size_t bytes);
  void append(std::string_view text) {
    std::memcpy(room_for(text.size()), text.data(), text.size());
    size_ += text.size();
  }

  // Not a std::string: room is made for an item's longest possible form
  // without writing it first, and the item then written through a pointer.
  std::unique_ptr<char[]> text_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool first_item_ = true;
  std::size_t last_item_begin_ = 0;
  // Each column's name as the body writes it before its value
  // ("\"batch\": ", with ", " before all but the first), written once per
  // body instead of once per row.
  const Header* names_of_ = nullptr;
  std::vector<std::string> name_texts_;
  std::size_t name_bytes_ = 0;
};

// Appends text (UTF-8) as a quoted JSON string, escaping only what JSON requires.
void append_json_string(std::string& out, std::string_view text);

}  // namespace lodestow
