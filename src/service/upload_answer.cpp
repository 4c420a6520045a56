/*
 * Turns the raw status and body of an answer into what callers act on: a verdict, a count, the
 * batch line a refusal names, or a short excerpt for messages. The functions share no state and
 * parse JSON without exceptions, so a malformed body leads to an ordinary result.
 */
#include "service/upload_answer.h"

#include <cctype>
#include <cstdint>

#include "base/ascii_case.h"
#include "base/control_characters.h"

namespace lodestow {

JudgedAnswer judge_answer(long status, std::string_view body) {
  JudgedAnswer judged;
  if (status >= 200 && status < 300) {
    // A body that does not parse gives a discarded value, for which is_object is false, so it ends
    // as not_json just as a valid "[]" does.
    auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
      judged.verdict = AnswerVerdict::success;
      judged.object = std::move(parsed);
    } else {
      judged.verdict = AnswerVerdict::not_json;
    }
  } else if (status == 401 || status == 403) {
    judged.verdict = AnswerVerdict::unauthorized;
  } else if (is_retry_status(status)) {
    judged.verdict = AnswerVerdict::retry_later;
  }
  return judged;
}

bool is_retry_status(long status) { return status == 429 || status == 502 || status == 503 || status == 504; }

std::int64_t counted_member(const nlohmann::json& answer, const std::string& name) {
  auto found = answer.find(name);
  if (found == answer.end()) return 0;
  if (found->is_number_unsigned()) {
    auto count = found->get<std::uint64_t>();
    // A count above INT64_MAX would turn negative in the cast, so it becomes 0.
    return count <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(count) : 0;
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return 0;
}

namespace {

bool is_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Whether the word that ends just before text[at] (blanks skipped) leaves
// "line N" a reference of its own: at the start, after punctuation, or after
// "at", "in" or "on". After another word it is part of a name ("address
// line 2", "pipeline 3").
bool stands_alone(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end > 0 && text[end - 1] == ' ') --end;
  if (end == 0) return true;
  if (end == at) return !is_letter(text[end - 1]) && !is_digit(text[end - 1]);
  if (!is_letter(text[end - 1])) return !is_digit(text[end - 1]);
  std::size_t begin = end;
  while (begin > 0 && is_letter(text[begin - 1])) --begin;
  const std::string word = ascii_lower(text.substr(begin, end - begin));
  return word == "at" || word == "in" || word == "on";
}

}  // namespace

std::optional<std::size_t> batch_line_named(std::string_view body) {
  const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
  if (!answer.is_object()) return std::nullopt;
  auto detail = answer.find("detail");
  if (detail == answer.end() || !detail->is_string()) return std::nullopt;
  const std::string& text = detail->get_ref<const std::string&>();
  // Offsets found in lower are used on text, so lowering must keep the length.
  const std::string lower = ascii_lower(text);
  for (std::string_view word : {std::string_view("line "), std::string_view("row ")}) {
    for (std::size_t at = 0; (at = lower.find(word, at)) != std::string::npos; ++at) {
      if (!stands_alone(text, at)) continue;
      std::size_t digit = at + word.size();
      std::size_t line = 0;
      bool any = false;
      // Nine digits at most: no batch is that long, and no sum overflows.
      for (; digit < text.size() && digit < at + word.size() + 9 && is_digit(text[digit]); ++digit) {
        line = line * 10 + static_cast<std::size_t>(text[digit] - '0');
        any = true;
      }
      if (any && line > 0 && (digit == text.size() || !is_digit(text[digit]))) return line;
    }
  }
  return std::nullopt;
}

std::string body_excerpt(std::string_view body, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    // UTF-8 continuation bytes have the form 10xxxxxx, so "é" (C3 A9) adds one to chars. The loop
    // stops only at the start of a character, never inside one.
    if ((c & 0xC0) != 0x80) ++chars;  // count characters, not continuation bytes
    if (chars > max_chars) break;
    out.push_back(is_control_character(static_cast<char>(c)) ? ' ' : static_cast<char>(c));
  }
  // Do not end in the middle of a multi-byte character.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80) != 0) {
    // Steps back to the lead byte, whose value tells the full length. If body itself ends after E2
    // 82, the lead asks for 3 bytes and only 2 are there, so both are dropped and the new end is
    // checked again.
    std::size_t start = out.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80) --start;
    unsigned char lead = static_cast<unsigned char>(out[start]);
    std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (out.size() - start >= need) break;
    out.resize(start);
  }
  return out;
}

}  // namespace lodestow
