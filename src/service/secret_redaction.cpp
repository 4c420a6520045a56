#include "service/secret_redaction.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace lodestow {
namespace {

std::string json_escaped(std::string_view secret, bool ensure_ascii) {
  std::string quoted = nlohmann::json(std::string(secret))
                           .dump(-1, ' ', ensure_ascii, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

// Where the JSON string token that opens at text[open] ends (one past its
// closing quote), in a text already known to be valid JSON.
std::size_t string_token_end(std::string_view text, std::size_t open) {
  std::size_t at = open + 1;
  while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
  return std::min(at + 1, text.size());
}

}  // namespace

void SecretRedactor::add(std::string_view secret) {
  if (secret.empty()) return;
  for (std::string form : {std::string(secret), json_escaped(secret, false), json_escaped(secret, true)}) {
    if (std::find(forms_.begin(), forms_.end(), form) == forms_.end()) forms_.push_back(std::move(form));
  }
  std::stable_sort(forms_.begin(), forms_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string SecretRedactor::replace_forms(std::string text) const {
  for (const auto& form : forms_) {
    for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at + 3)) {
      text.replace(at, form.size(), "***");
    }
  }
  return text;
}

// JSON may spell a character in many ways ("\/", "\u00E9" or "\u00e9",
// surrogate pairs), more than any list of escaped forms can cover: each
// string of the answer is decoded and, when it holds a secret, written again
// with the secret hidden. Strings without one keep their bytes, so the rest
// of the answer reads exactly as the service sent it.
std::string SecretRedactor::redact_json_strings(std::string_view answer) const {
  std::string out;
  out.reserve(answer.size());
  for (std::size_t at = 0; at < answer.size();) {
    if (answer[at] != '"') {
      out.push_back(answer[at++]);
      continue;
    }
    const std::size_t end = string_token_end(answer, at);
    const std::string_view token = answer.substr(at, end - at);
    auto decoded = nlohmann::json::parse(token, nullptr, /*allow_exceptions=*/false);
    std::string hidden = decoded.is_string() ? replace_forms(decoded.get<std::string>()) : std::string();
    if (decoded.is_string() && hidden != decoded.get_ref<const std::string&>()) {
      out += nlohmann::json(hidden).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
      out += token;
    }
    at = end;
  }
  return out;
}

std::string SecretRedactor::redact(std::string_view answer) const {
  if (forms_.empty()) return std::string(answer);
  if (nlohmann::json::accept(answer)) return replace_forms(redact_json_strings(answer));
  return replace_forms(std::string(answer));
}

}  // namespace lodestow
