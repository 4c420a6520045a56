#pragma once
// The usage error for arguments the command does not take. It names options,
// never values: the word after a mistyped option ("--passwrd Hunter2") and
// whatever follows its "=" are the value the user meant to give, often a
// password or a token, so an argument that is not an option is counted
// ("1 value with no option"), and an option is named without its value.
#include <cstddef>
#include <string>
#include <vector>

namespace lodestow {

// How the option parser read an argument it had no place for.
enum class ArgumentShape {
  long_option,     // "--name" or "--name=value"
  short_option,    // "-x", or "-xyz" (a cluster, or a long option with a dash left out)
  end_of_options,  // "--"
  value,           // anything else, and everything after "--"
};

struct UnexpectedArgument {
  ArgumentShape shape;
  std::string text;  // as given
};

struct UnexpectedArguments {
  std::vector<std::string> names;  // the options, without values, in the order given
  std::size_t values = 0;          // the arguments that are not shown
};

// long_names: the command's long options ("--dry-run"). A short option of
// more than one letter is named only when it is a long option mistyped
// ("-dry-run"); otherwise ("-S3cret", the value of a mistyped option) it is
// counted with the values.
UnexpectedArguments sort_unexpected(const std::vector<UnexpectedArgument>& arguments,
                                    const std::vector<std::string>& long_names);

// "The following arguments were not expected: --passwrd and 1 value with no option"
std::string not_expected_message(const UnexpectedArguments& unexpected);

}  // namespace lodestow
