#include "base/closest_name.h"

#include <gtest/gtest.h>

namespace lodestow {
namespace {

TEST(ClosestName, NamesTheOneMeantWithinTwoEditsAndPrefersADifferenceOfCase) {
  const std::vector<std::string> header = {"extended_id", "batch", "Batc", "expiry"};
  struct Case {
    const char* given;
    std::optional<std::string> meant;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Batch", "batch"},   // one edit from Batc too, but only case tells it from batch
           {"bacth", "batch"},   // two neighbours swapped
           {"expiri", "expiry"},
           {"Extended_ID", "extended_id"},
           {"batch", "Batc"},    // itself is never the one meant
           {"lot", std::nullopt},
           {"expiration", std::nullopt},
       }) {
    EXPECT_EQ(closest_name(c.given, header), c.meant) << c.given;
  }
  // A name far longer than any mistyped one is not compared.
  EXPECT_EQ(closest_name(std::string(300, 'a'), {std::string(301, 'a')}), std::nullopt);
}

}  // namespace
}  // namespace lodestow
