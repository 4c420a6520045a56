// How one answer of the service is judged, counted and quoted, over
// arbitrary bytes.
//
// Input: the HTTP status, then the body. When the input starts with three
// digits they are the status ("200{...}", "502<html>..."), so the seeds stay
// readable; otherwise the first two bytes pick one, including statuses no
// server sends (0, negative, huge).
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "scratch_file.h"
#include "service/failure_messages.h"
#include "service/upload_answer.h"
#include "csv/utf8.h"

namespace {

using lodestow::AnswerVerdict;

bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

long pick_status(const std::uint8_t* data, std::size_t size, std::size_t& used) {
  if (size >= 3 && is_digit(data[0]) && is_digit(data[1]) && is_digit(data[2])) {
    used = 3;
    return (data[0] - '0') * 100L + (data[1] - '0') * 10L + (data[2] - '0');
  }
  used = 2;
  if (size < 2) {
    used = size;
    return 200;
  }
  const std::uint8_t how = data[0] & 7;
  const std::uint8_t value = data[1];
  static constexpr long retried[] = {429, 502, 503, 504};
  switch (how) {
    case 0: return 200 + value % 100;
    case 1: return value % 2 == 0 ? 401 : 403;
    case 2: return retried[value % 4];
    case 3: return 100 + value * 4L;
    case 4: return static_cast<std::int8_t>(value) * 300L;
    case 5: return value % 2 == 0 ? LONG_MIN : LONG_MAX;
    default: return 200;
  }
}

AnswerVerdict expected_verdict(long status, std::string_view body) {
  if (status >= 200 && status <= 299) {
    return nlohmann::json::parse(body, nullptr, false).is_object() ? AnswerVerdict::success : AnswerVerdict::not_json;
  }
  if (status == 401 || status == 403) return AnswerVerdict::unauthorized;
  if (status == 429 || status == 502 || status == 503 || status == 504) return AnswerVerdict::retry_later;
  return AnswerVerdict::refused;
}

void check_count(const nlohmann::json& answer, const std::string& name) {
  std::int64_t counted = lodestow::counted_member(answer, name);
  auto found = answer.find(name);
  if (found == answer.end() || !found->is_number_integer()) {
    FUZZ_CHECK(counted == 0);
  } else if (found->is_number_unsigned()) {
    // A count the service gives as a whole number is never taken as negative.
    FUZZ_CHECK(counted >= 0);
    if (found->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      FUZZ_CHECK(static_cast<std::uint64_t>(counted) == found->get<std::uint64_t>());
    }
  } else {
    FUZZ_CHECK(counted == found->get<std::int64_t>());
  }
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

void check_excerpt(std::string_view body, std::size_t max_chars) {
  std::string excerpt = lodestow::body_excerpt(body, max_chars);
  FUZZ_CHECK(character_count(excerpt) <= max_chars);
  // The start of the body on one line: control characters became blanks.
  FUZZ_CHECK(excerpt.size() <= body.size());
  for (std::size_t i = 0; i < excerpt.size(); ++i) {
    auto shown = static_cast<unsigned char>(excerpt[i]);
    auto original = static_cast<unsigned char>(body[i]);
    FUZZ_CHECK(shown >= 0x20 && shown != 0x7f);
    FUZZ_CHECK(shown == original || (shown == ' ' && (original < 0x20 || original == 0x7f)));
  }
  if (lodestow::check_text(body) == lodestow::TextFault::none) {
    // Never a cut character, and nothing lost but, at most, a last one that
    // did not fit whole.
    FUZZ_CHECK(lodestow::check_text(excerpt) == lodestow::TextFault::none);
    std::size_t wanted = std::min(max_chars, character_count(body));
    FUZZ_CHECK(character_count(excerpt) + 1 >= wanted);
  }
}

// Whatever the answer holds, the line quoting it shows no secret, raw or in
// the escaped forms a JSON string gives it.
void check_redaction(long status, std::string_view body) {
  static const std::string secrets_used[] = {"on", "pa\"ss\\word", "P\xc3\xa4ssword-0123456789"};
  static const lodestow::SecretRedactor secrets = [] {
    lodestow::SecretRedactor s;
    for (const auto& secret : secrets_used) s.add(secret);
    return s;
  }();
  lodestow::HttpResult result;
  result.status = status;
  result.body = std::string(body);
  const std::string line = lodestow::describe_result(result, secrets);
  for (const char* form : {"pa\"ss\\word", "pa\\\"ss\\\\word", "P\xc3\xa4ssword-0123456789",
                           "P\\u00e4ssword-0123456789"}) {
    FUZZ_CHECK(line.find(form) == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t used = 0;
  const long status = pick_status(data, size, used);
  std::string_view body(reinterpret_cast<const char*>(data + used), size - used);

  lodestow::JudgedAnswer judged = lodestow::judge_answer(status, body);
  FUZZ_CHECK(judged.verdict == expected_verdict(status, body));
  if (judged.verdict == AnswerVerdict::success) {
    FUZZ_CHECK(judged.object.is_object());
    for (const char* name : {"codes_affected", "total_updates", ""}) check_count(judged.object, name);
    // Whatever members the body has, under their own names.
    for (const auto& [name, value] : judged.object.items()) check_count(judged.object, name);
  } else {
    FUZZ_CHECK(judged.object.is_null());
  }

  check_excerpt(body, 200);
  check_excerpt(body, size % 7);
  check_redaction(status, body);
  return 0;
}
