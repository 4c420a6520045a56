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

}  // namespace

void SecretRedactor::add(std::string_view secret) {
  if (secret.empty()) return;
  for (std::string form : {std::string(secret), json_escaped(secret, false), json_escaped(secret, true)}) {
    if (std::find(forms_.begin(), forms_.end(), form) == forms_.end()) forms_.push_back(std::move(form));
  }
  std::stable_sort(forms_.begin(), forms_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string SecretRedactor::redact(std::string_view answer) const {
  std::string text(answer);
  for (const auto& form : forms_) {
    for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at + 3)) {
      text.replace(at, form.size(), "***");
    }
  }
  return text;
}

}  // namespace lodestow
