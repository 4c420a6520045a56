#pragma once
// Hides the run's secrets (password, token) in text that came from the
// service (or from curl, whose error texts may quote an address whole).
// Only such text is redacted, and the service's answer before it is cut to an
// excerpt, so a cut can never leave the start of a secret showing; the
// program's own words are never touched ("connect" stays whole when the
// password is "on"). A service that echoes a secret inside a JSON string
// sends it escaped: an answer that is JSON has its strings decoded and
// searched, whatever the escaping; in any other answer each secret is looked
// for as it is and in its usual escaped forms.
#include <string>
#include <string_view>
#include <vector>

namespace lodestow {

class SecretRedactor {
 public:
  void add(std::string_view secret);
  std::string redact(std::string_view answer) const;

 private:
  std::string replace_forms(std::string text) const;
  std::string redact_json_strings(std::string_view answer) const;

  std::vector<std::string> forms_;  // longest first, so a longer form is replaced whole
};

}  // namespace lodestow
