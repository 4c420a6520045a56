#include "cli/option_suggestion.h"

#include "base/closest_name.h"

namespace lodestow {
std::optional<std::string> closest_option(std::string_view given, const std::vector<std::string>& names) {
  // "-dry-run" is a long option with a dash left out; "-V" is a short one.
  if (given.size() < 3 || given[0] != '-') return std::nullopt;
  given = given.substr(0, given.find('='));  // "--tokn=abc": the value is no part of the name
  std::optional<std::string> closest;
  std::size_t fewest = most_edits_meant + 1;
  for (const std::string& name : names) {
    if (!name.starts_with("--") || name == given) continue;
    // Lengths further apart than the edits allowed need more of them; and a
    // huge argument costs nothing.
    if (given.size() > name.size() + most_edits_meant || name.size() > given.size() + most_edits_meant) continue;
    const std::size_t edits = edits_between(given, name);
    if (edits < fewest) {
      fewest = edits;
      closest = name;
    }
  }
  return closest;
}

}  // namespace lodestow
