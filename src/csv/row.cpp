#include "csv/row.h"

#include <unordered_set>

namespace lodestow {

Header::Header(const Fields& names) {
  names_.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    names_.emplace_back(names[i]);
    last_column_[names_.back()] = i;
  }
}

std::optional<std::size_t> Header::column_of(std::string_view name) const {
  auto found = last_column_.find(std::string(name));
  if (found == last_column_.end()) return std::nullopt;
  return found->second;
}

std::size_t Header::entry_count(std::size_t value_count) const {
  return last_column_.size() + (value_count > names_.size() ? 1 : 0);
}

// Surplus values never fit, even where they would make up the count of a
// header that repeats a name: such a row's values cannot be matched to names.
bool Header::fits(std::size_t value_count) const {
  return value_count <= names_.size() && entry_count(value_count) == names_.size();
}

std::vector<std::string_view> Header::repeated_names() const {
  std::vector<std::string_view> repeated;
  std::unordered_set<std::string_view> listed;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (last_column_.at(names_[i]) != i && listed.insert(names_[i]).second) repeated.push_back(names_[i]);
  }
  return repeated;
}

}  // namespace lodestow
