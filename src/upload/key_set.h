#pragma once
// A set of key values that can be asked about with a string_view, so that a
// lookup costs no copy of the value.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace lodestow {

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

using KeySet = std::unordered_set<std::string, KeyHash, std::equal_to<>>;

}  // namespace lodestow
