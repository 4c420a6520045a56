/*
 * Writes a JSON value as ASCII text with ", " and ": " as separators. append_log_json walks
 * objects and arrays recursively and sends names and string values through append_log_string,
 * which escapes everything beyond ASCII by way of decode. Output is appended to the caller's
 * string, so nested calls build one text in order.
 */
#include "upload/log_json.h"

#include <fmt/format.h>

namespace lodestow {
namespace {

void append_escape(std::string& out, unsigned code) { fmt::format_to(std::back_inserter(out), "\\u{:04x}", code); }

// Decodes one UTF-8 character at text[i]; the text was checked to be UTF-8
// before it got here, and a stray byte is written as U+FFFD rather than lost.
unsigned decode(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned lead = byte(i);
  // The lead byte tells the length; 0x80 to 0xBF cannot start a character and counts as length 1,
  // as ASCII never reaches this function.
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // A character cut off by the end of the text also ends here; moving on by one byte keeps the
  // caller's loop going.
  if (length == 1 || i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the lead byte's payload: for E2 82 AC it is 0x0F, leaving 2, and the two later
  // bytes make it 0x20AC.
  unsigned code = lead & (0x3Fu >> (length - 1));
  for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (byte(i + k) & 0x3Fu);
  i += length;
  return code;
}

}  // namespace

void append_log_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      unsigned code = decode(text, i);
      if (code > 0xFFFF) {
        // Four hex digits hold no code above 0xFFFF, so it becomes a surrogate pair: 0x1F600 less
        // 0x10000 is 0xF600, giving d83d and de00.
        code -= 0x10000;
        append_escape(out, 0xD800 + (code >> 10));
        append_escape(out, 0xDC00 + (code & 0x3FF));
      } else {
        append_escape(out, code);
      }
      // decode has already moved i past the character, so the step below must be skipped.
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          append_escape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void append_log_json(std::string& out, const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_log_string(out, name);
        out += ": ";
        append_log_json(out, member);
      }
      out.push_back('}');
      break;
    }
    case nlohmann::ordered_json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        append_log_json(out, element);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::ordered_json::value_t::string:
      append_log_string(out, value.get_ref<const std::string&>());
      break;
    default:  // numbers, booleans and null have no spacing or escapes of their own
      out += value.dump();
  }
}

}  // namespace lodestow
