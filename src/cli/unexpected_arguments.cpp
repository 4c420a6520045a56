/*
 * Turns the arguments the parser had no place for into one sentence that names options and only
 * counts the rest. sort_unexpected asks option_name about each argument, and an empty name is the
 * sign that its text must not be shown. not_expected_message joins the names and the count; it
 * needs at least one argument, or the sentence ends after its colon.
 */
#include "cli/unexpected_arguments.h"

#include <fmt/core.h>

#include "cli/option_suggestion.h"

namespace lodestow {
namespace {

std::string option_name(const UnexpectedArgument& argument, const std::vector<std::string>& long_names) {
  switch (argument.shape) {
    case ArgumentShape::long_option:
      // Without an "=", find gives npos and substr keeps the whole text.
      return argument.text.substr(0, argument.text.find('='));
    case ArgumentShape::short_option:
      if (argument.text.size() == 2 || closest_option(argument.text, long_names)) return argument.text;
      return {};
    case ArgumentShape::end_of_options:
      return argument.text;
    case ArgumentShape::value:
      break;
  }
  return {};
}

}  // namespace

UnexpectedArguments sort_unexpected(const std::vector<UnexpectedArgument>& arguments,
                                    const std::vector<std::string>& long_names) {
  UnexpectedArguments sorted;
  for (const UnexpectedArgument& argument : arguments) {
    std::string name = option_name(argument, long_names);
    if (name.empty()) {
      ++sorted.values;
    } else {
      sorted.names.push_back(std::move(name));
    }
  }
  return sorted;
}

std::string not_expected_message(const UnexpectedArguments& unexpected) {
  std::string listed;
  for (const std::string& name : unexpected.names) listed += (listed.empty() ? "" : " ") + name;
  if (unexpected.values > 0) {
    if (!listed.empty()) listed += " and ";
    listed += fmt::format("{} {} with no option", unexpected.values, unexpected.values == 1 ? "value" : "values");
  }
  // Names and hidden values are added up: one of each makes 2, hence "arguments were".
  const bool several = unexpected.names.size() + unexpected.values > 1;
  return fmt::format("The following {} not expected: {}", several ? "arguments were" : "argument was", listed);
}

}  // namespace lodestow
