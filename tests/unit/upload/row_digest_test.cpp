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

// The digest file keeps these values: a build that digested the same row
// otherwise would take every stored row for a changed one. Written by the
// first build that stored them.
TEST(RowDigest, RowsDigestAsTheyAlwaysHave) {
  const Header header(Fields{"extended_id", "batch", "description", "quantity"});
  EXPECT_EQ(row_digest(header, Fields{"05901230012345", "L29-5663G", "\xC3\x98 30 cm, k\xC3\xBChl lagern, lot \"A\" only", "443"},
                       0, "05901230012345"),
            0x9a549849795cd430ULL);
  EXPECT_EQ(row_digest(header, Fields{"https://id.example/01/05901230624298", "", "Kaffee \xE2\x98\x95 Arabica"}, 0,
                       "05901230624298"),
            0x3256472936e20a87ULL);
}

// Rows digested side by side as a batch is formed get the digest each gets
// alone, whatever the rows' lengths and however many the batch holds.
TEST(RowDigest, ABatchDigestsEachRowAsItDigestsAlone) {
  const Header header(Fields{"id", "batch", "note"});
  const std::vector<Fields> rows = {
      {"K1", "B7", "x"},       {"K2"},
      {"K3", "", ""},          {"K4", "a rather longer batch name", "and a note of some length too"},
      {"K5", "B7", "x", "y"},  {"K6", "\xC3\xBC", "12345678"},
      {"K7", "1234567", "z"},  {"K8", "B", "a note\nover two lines"},
      {"K9", "B7", "x"},
  };
  // The key stands in its column as normalised: first, and in the middle.
  // Rows wait to be digested in groups of the usual size, smaller, and larger.
  for (const std::size_t key_column : {std::size_t{0}, std::size_t{1}}) {
    for (const std::size_t held : {RowDigestBatch::rows_side_by_side, std::size_t{3}, std::size_t{20}}) {
      RowDigestBatch batch(header, key_column, held);
      for (std::size_t count = 0; count <= rows.size(); ++count) {
        batch.clear();
        for (std::size_t i = 0; i < count; ++i) batch.add(rows[i], "key-of-" + std::to_string(i));
        const std::vector<std::uint64_t>& digests = batch.digests();
        ASSERT_EQ(digests.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
          EXPECT_EQ(digests[i], row_digest(header, rows[i], key_column, "key-of-" + std::to_string(i)))
              << "key in column " << key_column << ", " << held << " held, " << count << " rows, row " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace lodestow
