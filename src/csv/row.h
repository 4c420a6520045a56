#pragma once
// A data record read against the header. A record is a list of values; the
// header maps each field name to its column. A name that the header repeats
// maps to its last column (the later value wins), a value missing at the end
// of a short record is null, and values beyond the header's names make one
// further entry without a name.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lodestow {

using Fields = std::vector<std::string_view>;

class Header {
 public:
  explicit Header(const Fields& names);

  const std::vector<std::string>& names() const { return names_; }
  std::optional<std::size_t> column_of(std::string_view name) const;

  // Number of entries a record with value_count values makes.
  std::size_t entry_count(std::size_t value_count) const;
  // Whether a record's values correspond one to one to the header's names.
  bool fits(std::size_t value_count) const;

  // Each name the header holds more than once, in the order of the header.
  std::vector<std::string_view> repeated_names() const;

 private:
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::size_t> last_column_;
};

// The value in a column; nullopt (null) when the record is too short.
inline std::optional<std::string_view> value_at(const Fields& fields, std::size_t column) {
  if (column >= fields.size()) return std::nullopt;
  return fields[column];
}

}  // namespace lodestow
