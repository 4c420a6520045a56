/*
 * Checks how the service's answer to an upload is read: a verdict from status and body, a count
 * from parsed JSON, a one-line excerpt, and the batch line a refusal names. The functions are
 * called directly with literal input, mostly from tables of cases, so no server is needed and the
 * tests share no state.
 */
#include "service/upload_answer.h"

#include <gtest/gtest.h>

namespace lodestow {
namespace {

TEST(UploadAnswer, VerdictsByStatusAndBody) {
  struct Case {
    long status;
    const char* body;
    AnswerVerdict verdict;
  };
  // In the 200 rows the body decides, and it must be a JSON object: "[1, 2]" parses, yet gives
  // not_json. Of the server errors, 502, 503 and 504 mean a retry, but 500 is a refusal.
  for (const Case& c : std::initializer_list<Case>{
           {200, R"({"codes_affected": 3})", AnswerVerdict::success},
           {201, "{}", AnswerVerdict::success},
           {200, "<html>maintenance</html>", AnswerVerdict::not_json},
           {200, "[1, 2]", AnswerVerdict::not_json},
           {200, "", AnswerVerdict::not_json},
           {401, "{}", AnswerVerdict::unauthorized},
           {403, "", AnswerVerdict::unauthorized},
           {429, "", AnswerVerdict::retry_later},
           {502, "", AnswerVerdict::retry_later},
           {503, "", AnswerVerdict::retry_later},
           {504, "", AnswerVerdict::retry_later},
           {500, "{}", AnswerVerdict::refused},
           {400, "{}", AnswerVerdict::refused},
           {302, "", AnswerVerdict::refused},
       }) {
    EXPECT_EQ(judge_answer(c.status, c.body).verdict, c.verdict) << c.status << " " << c.body;
  }
}

TEST(UploadAnswer, CountsThatAreNotWholeNumbersCountZero) {
  struct Case {
    const char* body;
    std::int64_t count;
  };
  // Nothing is rounded or wrapped: 12.5 gives 0, not 12, and 18446744073709551615, above
  // INT64_MAX, gives 0 rather than -1.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"codes_affected": 12})", 12},
           {R"({"other": 12})", 0},
           {R"({"codes_affected": "12"})", 0},
           {R"({"codes_affected": 12.5})", 0},
           {R"({"codes_affected": null})", 0},
           {R"({"codes_affected": 18446744073709551615})", 0},
           {R"({"codes_affected": 9223372036854775807})", INT64_MAX},
       }) {
    EXPECT_EQ(counted_member(nlohmann::json::parse(c.body), "codes_affected"), c.count) << c.body;
  }
}

TEST(UploadAnswer, ExcerptsAreOneLineAndNeverCutACharacter) {
  EXPECT_EQ(body_excerpt("a\nb\tc"), "a b c");
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";
  std::string excerpt = body_excerpt(accents);
  EXPECT_EQ(excerpt.size(), 400u);  // 200 characters of two bytes
  // One-byte characters stop at 200 bytes where the accents kept 400, so the limit counts
  // characters, not bytes.
  EXPECT_EQ(body_excerpt(std::string(250, 'x')).size(), 200u);
}

// The place of a refused row is read from the answer's detail alone: words
// elsewhere ("pipeline 3") or a detail that is not text name no line.
TEST(UploadAnswer, TheLineOfTheBatchARefusalNames) {
  struct Case {
    const char* body;
    std::optional<std::size_t> line;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"detail": "Line 823 of the batch: the value of \"batch\" is refused"})", 823},
           {R"({"detail": "value refused at line 7"})", 7},
           {R"({"detail": "pipeline 3 is down; line 12: bad lot"})", 12},
           {R"({"detail": "item 17: field address line 2 is too long"})", std::nullopt},
           {R"({"detail": "address Line 2 and row 3 of item 5"})", std::nullopt},
           {R"({"detail": "Row 41: gtin is not a number"})", 41},
           {R"({"detail": "refused; row 9"})", 9},
           {R"({"detail": "Line 0 of the batch"})", std::nullopt},
           {R"({"detail": "Line of the batch 4"})", std::nullopt},
           {R"({"detail": "Line 12345678901234 of the batch"})", std::nullopt},
           {R"({"detail": "no place given"})", std::nullopt},
           {R"({"detail": ["Line 3 of the batch"]})", std::nullopt},
           {R"({"error": "Line 3 of the batch"})", std::nullopt},
           {"<html>Line 3 of the batch</html>", std::nullopt},
       }) {
    EXPECT_EQ(batch_line_named(c.body), c.line) << c.body;
  }
}

}  // namespace
}  // namespace lodestow
