#include "upload/row_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lodestow {
namespace {

// Each case against the same base row: whether the digest must differ.
TEST(RowDigest, EveryChangeToANameOrValueChangesIt) {
  const Header header(Fields{"id", "batch", "note"});
  const Fields base{"K1", "B7", "x"};
  const std::uint64_t digest = row_digest(header, base, 0, "K1");
  EXPECT_NE(digest, 0u);
  EXPECT_EQ(row_digest(header, base, 0, "K1"), digest);

  struct Case {
    const char* what;
    Header header;
    Fields fields;
    std::string key;
  };
  const std::vector<Case> changed = {
      {"a value", header, {"K1", "B8", "x"}, "K1"},
      {"the key", header, {"K2", "B7", "x"}, "K2"},
      {"an empty value for a missing one", header, {"K1", "B7", ""}, "K1"},
      {"a missing value", header, {"K1", "B7"}, "K1"},
      {"a boundary between values", header, {"K1", "B", "7x"}, "K1"},
      {"a name", Header(Fields{"id", "lot", "note"}), base, "K1"},
      {"the names' order", Header(Fields{"id", "note", "batch"}), {"K1", "x", "B7"}, "K1"},
  };
  for (const Case& c : changed) EXPECT_NE(row_digest(c.header, c.fields, 0, c.key), digest) << c.what;
  const Fields empty_and_missing{"K1", "B7", ""};
  EXPECT_NE(row_digest(header, empty_and_missing, 0, "K1"), row_digest(header, Fields{"K1", "B7"}, 0, "K1"));
}

// The key as sent is the normalized one: a key column spelled otherwise in
// the file that normalizes the same is the same row.
TEST(RowDigest, TheKeyCountsAsNormalized) {
  const Header header(Fields{"id", "batch"});
  EXPECT_EQ(row_digest(header, Fields{"https://h/x/K1", "B7"}, 0, "K1"), row_digest(header, Fields{"K1", "B7"}, 0, "K1"));
}

}  // namespace
}  // namespace lodestow
