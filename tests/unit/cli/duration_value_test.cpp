/*
 * Runs a table of texts through duration_seconds, where nullopt stands for a refused text.
 */
#include "cli/duration_value.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lodestow {
namespace {

TEST(DurationValue, ReadsWholeNumbersWithOneUnit) {
  struct Case {
    std::string text;
    std::optional<long> seconds;
  };
  // A bare number counts as seconds. The upper limit is inclusive: 168h is 168 * 3600 = 604800 and
  // passes. The 20-digit number does not fit a 64-bit long and must be refused, not wrapped.
  for (const Case& c : std::vector<Case>{
           {"90", 90},
           {"90s", 90},
           {"30m", 1800},
           {"2h", 7200},
           {"168h", 604800},
           {"169h", std::nullopt},  // more than a week
           {"0", std::nullopt},
           {"0m", std::nullopt},
           {"", std::nullopt},
           {"m", std::nullopt},
           {"-5m", std::nullopt},
           {"+5m", std::nullopt},
           {"1.5h", std::nullopt},
           {"30 m", std::nullopt},
           {"30min", std::nullopt},
           {"5d", std::nullopt},
           {"99999999999999999999", std::nullopt},
       }) {
    EXPECT_EQ(duration_seconds(c.text), c.seconds) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace lodestow
