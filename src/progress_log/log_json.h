#pragma once
// The progress log's own JSON style: one line, ", " between elements and
// members, ": " after names, and every character outside ASCII written as a
// \u escape (two surrogates beyond U+FFFF), so the file is plain ASCII.
// nlohmann-json's dump cannot produce these separators, hence this writer.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace lodestow {

// Appends text (UTF-8) as a quoted JSON string.
void append_log_string(std::string& out, std::string_view text);

// The way back: decodes `written`, the text between a string's quotes, into
// text, and succeeds only when append_log_string gives exactly `written`
// back (so a form the writer would not produce is refused). The decoding is
// nlohmann-json's, the same the log's general reader gets from its parser.
bool read_log_string(std::string_view written, std::string& text);

// Appends any JSON value in the log's style.
void append_log_json(std::string& out, const nlohmann::ordered_json& value);

}  // namespace lodestow
