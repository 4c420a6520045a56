// "Did you mean ...?" for a mistyped long option.
#include <gtest/gtest.h>

#include "cli/option_suggestion.h"

namespace lodestow {
namespace {

// Both tests search this one list. It holds names that begin alike, so the nearest must win:
// "--token-fil" is one edit from "--token-file" but four from "--token".
const std::vector<std::string> names = {"--help", "--version", "--csv", "--logfile", "--server", "--user",
                                        "--password", "--token", "--token-file", "--key", "--mandatory",
                                        "--verbose", "--quiet", "--dry-run", "--cacert", "--report",
                                        "--parallel", "--resume", "--restart", "--json"};

TEST(OptionSuggestion, NamesTheOptionWithinTwoEdits) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--dryrun", "--dry-run"},       // left out
      {"--dry_run", "--dry-run"},      // changed
      {"-dry-run", "--dry-run"},       // one dash
      {"--dyr-run", "--dry-run"},      // two swapped
      {"--verbsoe", "--verbose"},      // two swapped
      {"--jsn", "--json"},
      {"--tokn=abc", "--token"},       // the value is not part of the name
      {"--token-fil", "--token-file"},
      {"--resum", "--resume"},
      {"--restrat", "--restart"},
      {"--manditory", "--mandatory"},
      {"--reprot", "--report"},
  };
  // The given text is compared without its value: "--tokn=abc" counts as "--tokn", one letter
  // short of "--token".
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(closest_option(given, names), std::optional<std::string>(expected)) << given;
  }
}

TEST(OptionSuggestion, NoneForWhatIsFurtherOrNoLongOption) {
  // Some of these are near misses: "--csvfile" is four letters longer than "--csv" and differs
  // from "--logfile" in three. The text of 100000 dashes must also come back without a suggestion,
  // and the failure message shows only its first 20 characters.
  for (const std::string& given : std::vector<std::string>{"--bogus", "-V", "-x", "--", "data.csv",
                                                           "--dry-running-now", "--csvfile=x",
                                                           std::string(100000, '-')}) {
    EXPECT_EQ(closest_option(given, names), std::nullopt) << given.substr(0, 20);
  }
}

}  // namespace
}  // namespace lodestow
