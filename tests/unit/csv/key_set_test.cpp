/*
 * Fills a KeySet with 50,000 numbered keys and the empty key, then checks lookups, refused
 * repeats, moving, comparing and clearing.
 */
#include "csv/key_set.h"

#include <gtest/gtest.h>

#include <string>

namespace lodestow {
namespace {

TEST(KeySet, HoldsEveryKeyOnceThroughGrowthAndMoves) {
  KeySet keys;
  EXPECT_FALSE(keys.contains(""));
  EXPECT_TRUE(keys.insert(""));  // an empty key is a key like any other
  EXPECT_FALSE(keys.insert(""));
  for (int i = 0; i < 50000; ++i) ASSERT_TRUE(keys.insert("K" + std::to_string(i)));
  for (int i = 0; i < 50000; i += 7) ASSERT_FALSE(keys.insert("K" + std::to_string(i)));
  EXPECT_EQ(keys.size(), 50001u);
  EXPECT_TRUE(keys.contains("K49999"));
  EXPECT_FALSE(keys.contains("K50000"));
  EXPECT_FALSE(keys.contains("K4999"  "9x"));

  KeySet moved = std::move(keys);
  EXPECT_TRUE(moved.contains("K123"));
  EXPECT_TRUE(keys.empty());

  KeySet reserved;
  reserved.reserve(60000);
  reserved.insert("");
  // The same keys go in backwards and into room reserved ahead, so equality must rest on the keys
  // held, not on insertion order or on how the set grew.
  for (int i = 49999; i >= 0; --i) reserved.insert("K" + std::to_string(i));
  EXPECT_TRUE(reserved == moved);
  reserved.insert("extra");
  EXPECT_FALSE(reserved == moved);
  reserved.clear();
  EXPECT_TRUE(reserved.empty());
  EXPECT_FALSE(reserved.contains("K1"));
  EXPECT_TRUE(reserved.insert("K1"));
}

}  // namespace
}  // namespace lodestow
