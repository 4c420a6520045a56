#pragma once
// How the client judges one answer of the service. Kept apart from the
// transport so that it can be tested and fuzzed on plain bytes.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lodestow {

enum class AnswerVerdict {
  success,         // 2xx with a JSON object: the service took the request
  not_json,        // 2xx but not a JSON object: no proof anything was taken
  unauthorized,    // 401, 403
  retry_later,     // 429, 502, 503, 504
  refused,         // any other status
};

struct JudgedAnswer {
  AnswerVerdict verdict = AnswerVerdict::refused;
  nlohmann::json object;  // set on success
};

JudgedAnswer judge_answer(long status, std::string_view body);

// 429, 502, 503, 504: the service asks to be tried again later.
bool is_retry_status(long status);

// An integer member of the answer; absent, not a whole number, or beyond
// what a count can be, it counts 0.
std::int64_t counted_member(const nlohmann::json& answer, const std::string& name);

// The line of the batch that a refusal's "detail" names ("Line 823 of the
// batch: ...", "line 823"): the place in the request's items, from 1.
// Absent when the answer has no such detail.
std::optional<std::size_t> batch_line_named(std::string_view body);

// Up to max_chars characters of body on one line, for failure messages.
std::string body_excerpt(std::string_view body, std::size_t max_chars = 200);

}  // namespace lodestow
