/*
 * Checks the text an upload produces: JSON for the progress log, the request body with its
 * normalized keys, and the idempotency key of a send. The two JSON writers differ on purpose in
 * these expectations: the log escapes non-ASCII characters, while the body keeps their UTF-8
 * bytes. Exact strings are compared, so a changed space or member order fails a test.
 */
#include <gtest/gtest.h>

#include <set>

#include "upload/idempotency_key.h"
#include "csv/key_value.h"
#include "progress_log/log_json.h"
#include "upload/request_body.h"
#include "csv/row.h"

namespace lodestow {
namespace {

TEST(LogJson, StringsAreAsciiWithLowerCaseEscapes) {
  std::string out;
  // The euro sign fits one escape; U+1F600 lies above U+FFFF and needs the surrogate pair d83d,
  // de00. Byte 0x01 is escaped, but 0x7f is still ASCII and stays raw.
  append_log_string(out, "M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x98\x80 \"q\" \\ \n\t\x01\x7f");
  EXPECT_EQ(out, "\"M\\u00fcller \\u20ac \\ud83d\\ude00 \\\"q\\\" \\\\ \\n\\t\\u0001\x7f\"");
}

TEST(LogJson, NestedValuesUseTheLogSeparators) {
  // ordered_json keeps members in the order parsed; plain nlohmann::json would sort them and
  // "meta" would come first.
  auto value = nlohmann::ordered_json::parse(
      R"({"note":"x","posted_keys":["A","B"],"meta":{"n":1,"list":[true,null,2.5,"\u00e9"],"empty":{},"none":[]}})");
  std::string out;
  append_log_json(out, value);
  EXPECT_EQ(out,
            "{\"note\": \"x\", \"posted_keys\": [\"A\", \"B\"], \"meta\": {\"n\": 1, \"list\": [true, null, 2.5, "
            "\"\\u00e9\"], \"empty\": {}, \"none\": []}}");
}

TEST(KeyValue, UrlFormKeysYieldTheirFifthPiece) {
  // Cut at the slashes this gives "HTTPS:", "", "host", "x", "K7Q2M9XP4", so the key is the fifth
  // piece and the tail is dropped. With fewer pieces there is no key.
  EXPECT_EQ(normalize_key_value(true, "HTTPS://host/x/K7Q2M9XP4/tail"), "K7Q2M9XP4");
  EXPECT_EQ(normalize_key_value(true, "HTTP://host/x/K7Q2M9XP4"), "K7Q2M9XP4");
  EXPECT_EQ(normalize_key_value(true, "https://host/x/ABC"), "ABC");
  EXPECT_EQ(normalize_key_value(true, "http:ABCDEFGH"), std::nullopt);
  EXPECT_EQ(normalize_key_value(true, "https://host/x"), std::nullopt);
  EXPECT_EQ(normalize_key_value(true, "K7Q2M9XP4"), "K7Q2M9XP4");
  EXPECT_EQ(normalize_key_value(false, "https://host/x/ABC"), "https://host/x/ABC");
}

TEST(RequestBody, ItemsFollowTheHeaderWithNullsForMissingValues) {
  std::vector<std::string> names = {"extended_id", "batch", "expiry", "note"};
  Header header(Fields(names.begin(), names.end()));
  RequestBody body;
  body.start("extended_id");
  // The item carries the key passed to add_item, not the URL in the field. The empty expiry stays
  // "", unlike the values row2 lacks, which become null.
  std::vector<std::string> row1 = {"https://h/x/K7Q2M9XP4", "L-77", "", "a \"b\"\n\xC3\xA9"};
  body.add_item(header, Fields(row1.begin(), row1.end()), 0, "K7Q2M9XP4");
  std::vector<std::string> row2 = {"K7Q2M9XP5", "L-78"};
  body.add_item(header, Fields(row2.begin(), row2.end()), 0, "K7Q2M9XP5");
  EXPECT_EQ(body.finish(),
            "{\"data_key\": \"extended_id\", \"items\": ["
            "{\"extended_id\": \"K7Q2M9XP4\", \"batch\": \"L-77\", \"expiry\": \"\", \"note\": \"a \\\"b\\\"\\n\xC3\xA9\"}, "
            "{\"extended_id\": \"K7Q2M9XP5\", \"batch\": \"L-78\", \"expiry\": null, \"note\": null}]}");
}

TEST(Header, RowsMatchTheHeaderOnlyOneToOne) {
  std::vector<std::string> plain = {"a", "b", "c"};
  Header header(Fields(plain.begin(), plain.end()));
  EXPECT_TRUE(header.fits(3));
  EXPECT_TRUE(header.fits(1));  // short rows: the missing values are null
  EXPECT_FALSE(header.fits(4));
  std::vector<std::string> repeated = {"a", "a", "b"};
  Header repeats(Fields(repeated.begin(), repeated.end()));
  EXPECT_FALSE(repeats.fits(3));
  EXPECT_FALSE(repeats.fits(4));  // surplus values never fit, even when the count would
  // Of two columns with the same name, the later one is found.
  EXPECT_EQ(repeats.column_of("a"), 1u);
}

// 32 lower-case hex characters, a new one each time: a key names one send.
TEST(IdempotencyKey, IsRandomHexOfThirtyTwoCharacters) {
  std::set<std::string> keys;
  for (int i = 0; i < 100; ++i) {
    const std::string key = new_idempotency_key();
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    keys.insert(key);
  }
  // The set drops duplicates, so 100 entries mean that no key came twice.
  EXPECT_EQ(keys.size(), 100u);
}

}  // namespace
}  // namespace lodestow

namespace lodestow {
namespace {

// A writer that called itself for each of the 100000 levels could exhaust the stack. The input
// already has the log's separators, so the output must equal it.
TEST(LogJson, DeeplyNestedMembersAreWrittenWithoutRecursion) {
  const int depth = 100000;
  std::string text = "{\"posted_keys\": [], \"deep\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  auto value = nlohmann::ordered_json::parse(text);
  std::string out;
  append_log_json(out, value);
  EXPECT_EQ(out, text);
}

}  // namespace
}  // namespace lodestow
