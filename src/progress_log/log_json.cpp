#include "progress_log/log_json.h"

#include <fmt/format.h>

#include <vector>

#include "base/json_escape.h"

namespace lodestow {
namespace {

void append_escape(std::string& out, unsigned code) { fmt::format_to(std::back_inserter(out), "\\u{:04x}", code); }

// An ASCII byte the log writes as it stands.
bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Decodes one UTF-8 character at text[i]; the text was checked to be UTF-8
// before it got here, and a stray byte is written as U+FFFD rather than lost.
unsigned decode(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned lead = byte(i);
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (length == 1 || i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  unsigned code = lead & (0x3Fu >> (length - 1));
  for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (byte(i + k) & 0x3Fu);
  i += length;
  return code;
}

}  // namespace

void append_log_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    // Keys are mostly plain ASCII: a run of it goes in whole.
    const std::size_t plain_from = i;
    while (i < text.size() && is_plain(static_cast<unsigned char>(text[i]))) ++i;
    out.append(text.data() + plain_from, i - plain_from);
    if (i == text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      unsigned code = decode(text, i);
      if (code > 0xFFFF) {
        code -= 0x10000;
        append_escape(out, 0xD800 + (code >> 10));
        append_escape(out, 0xDC00 + (code & 0x3FF));
      } else {
        append_escape(out, code);
      }
      continue;
    }
    ++i;
    append_json_escape(out, c);
  }
  out.push_back('"');
}

bool read_log_string(std::string_view written, std::string& text) {
  std::string quoted;
  quoted.reserve(written.size() + 2);
  quoted.push_back('"');
  quoted.append(written);
  quoted.push_back('"');
  const auto value = nlohmann::json::parse(quoted, nullptr, false);
  if (!value.is_string()) return false;
  text = value.get_ref<const std::string&>();
  std::string check;
  append_log_string(check, text);
  return check == quoted;
}

// Iterative, not recursive: a log is outside input, and a member nested
// tens of thousands of levels deep must not exhaust the stack.
void append_log_json(std::string& out, const nlohmann::ordered_json& root) {
  struct Frame {
    const nlohmann::ordered_json* container;
    nlohmann::ordered_json::const_iterator next;
  };
  std::vector<Frame> open;
  auto begin_value = [&](const nlohmann::ordered_json& value) {
    if (value.is_object() || value.is_array()) {
      out.push_back(value.is_object() ? '{' : '[');
      open.push_back({&value, value.cbegin()});
    } else if (value.is_string()) {
      append_log_string(out, value.get_ref<const std::string&>());
    } else {
      out += value.dump();  // numbers, booleans and null have no spacing or escapes of their own
    }
  };
  begin_value(root);
  while (!open.empty()) {
    Frame& top = open.back();
    const nlohmann::ordered_json& container = *top.container;
    if (top.next == container.cend()) {
      out.push_back(container.is_object() ? '}' : ']');
      open.pop_back();
      continue;
    }
    if (top.next != container.cbegin()) out += ", ";
    auto element = top.next++;
    if (container.is_object()) {
      append_log_string(out, element.key());
      out += ": ";
    }
    begin_value(*element);  // may grow `open`; top is not used after this
  }
}

}  // namespace lodestow
