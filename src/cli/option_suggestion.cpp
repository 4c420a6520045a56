#include "cli/option_suggestion.h"

#include "base/closest_name.h"

namespace lodestow {
std::optional<std::string> closest_option(std::string_view given, const std::vector<std::string>& names) {
  // "-dry-run" is a long option with a dash left out; "-V" is a short one.
  if (given.size() < 3 || given[0] != '-') return std::nullopt;
  given = given.substr(0, given.find('='));  // "--tokn=abc": the value is no part of the name
  std::vector<std::string> long_names;
  for (const std::string& name : names) {
    if (name.starts_with("--")) long_names.push_back(name);
  }
  return closest_name(given, long_names);
}

}  // namespace lodestow
