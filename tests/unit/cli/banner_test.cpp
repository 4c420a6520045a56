/*
 * Builds banners from hand-filled options and compares the finished lines, then checks on its own
 * the list rendering that the mandatory fields line shows.
 */
#include "cli/banner.h"

#include <gtest/gtest.h>

namespace lodestow {
namespace {

TEST(Banner, ShowsEverySettingPaddedToTwentyOneColumns) {
  Options s;
  s.server = "api.example";
  s.user = "ops@example.com";
  s.csv = "lots/data.csv";
  s.mandatory = {"batch", "expiry"};
  s.verbose = true;
  Banner banner = make_banner(s, "lots/data.csv.log");
  EXPECT_EQ(banner.rule, std::string(62, '='));
  EXPECT_EQ(banner.heading, "Running utility with these settings\n");
  // The name is padded to 21 columns after the tab, so "Server" gets 15 spaces. The data key was
  // not set above and shows its default.
  std::vector<std::string> expected = {
      "\tServer               api.example",         "\tUsername/token       ops@example.com",
      "\tInput File           lots/data.csv",       "\tLog File             lots/data.csv.log",
      "\tData key             extended_id",         "\tMandatory Fields     ['batch', 'expiry']",
      "\tVerbose Logging      True",
  };
  EXPECT_EQ(banner.settings, expected);
}

TEST(Banner, TokenIsCutToTenCharactersAndDryRunAddsALine) {
  Options s;
  s.token = "abcdefghijklmnop";
  s.dry_run = true;
  Banner banner = make_banner(s, "x.csv.log");
  EXPECT_EQ(banner.settings[1], "\tUsername/token       abcdefghij...");
  EXPECT_EQ(banner.settings.back(), "\tDry Run              True");
  // The dots follow even a token shorter than the cut. Without a dry run, the verbose line is the
  // last one again.
  s.token = "short";
  s.dry_run = false;
  banner = make_banner(s, "x.csv.log");
  EXPECT_EQ(banner.settings[1], "\tUsername/token       short...");
  EXPECT_EQ(banner.settings.back(), "\tVerbose Logging      False");
}

TEST(Banner, MandatoryNamesRenderAsQuotedLiterals) {
  EXPECT_EQ(bracketed_list({}), "[]");
  EXPECT_EQ(bracketed_list({"a", "a"}), "['a', 'a']");
  // An apostrophe alone switches to double quotes; with both kinds present, single quotes stay and
  // the apostrophe is escaped.
  EXPECT_EQ(bracketed_list({"it's"}), "[\"it's\"]");
  EXPECT_EQ(bracketed_list({"say \"x\" it's"}), "['say \"x\" it\\'s']");
  EXPECT_EQ(bracketed_list({"back\\slash"}), "['back\\\\slash']");
}

}  // namespace
}  // namespace lodestow
