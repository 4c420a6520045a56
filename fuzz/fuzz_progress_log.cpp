// The progress-log loader and writer over arbitrary bytes.
//
// The input is the log file. The streaming loader must agree with a
// whole-document parse: it loads exactly when the file, without the NUL
// bytes that may end it, is a JSON object whose posted_keys is an array of
// strings, with the same keys and members; it recovers a log cut short only
// when the file is the loaded log's own text cut inside its list of keys;
// everything else is unreadable. A loaded log must render as one
// line of plain ASCII that parses back to the same members in the same
// order, with posted_keys as the file had them, and must stay so after a key
// is appended. The log's string writer is also checked on its own: any UTF-8
// text must come back from a JSON parser unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <string_view>

#include "scratch_file.h"
#include "progress_log/posted_keys.h"
#include "progress_log/log_json.h"
#include "progress_log/progress_log.h"
#include "csv/utf8.h"

namespace {

using nlohmann::ordered_json;

const fuzz::ScratchFile& scratch() {
  static const fuzz::ScratchFile file("rows.csv.log");
  return file;
}

bool is_log(const ordered_json& value) {
  if (!value.is_object()) return false;
  auto keys = value.find("posted_keys");
  if (keys == value.end() || !keys->is_array()) return false;
  for (const auto& key : *keys) {
    if (!key.is_string()) return false;
  }
  return true;
}

// One line of printable ASCII.
bool is_plain_line(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x80) return false;
  }
  return true;
}

// Deepest nesting of arrays and objects, found without recursion so that a
// deep input cannot overflow the check's own stack.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Beyond this depth a loader may refuse the log rather than follow it, and
// the member-by-member comparison below (recursive in nlohmann-json) is left
// out; a hand-edited log never comes near it.
constexpr std::size_t deep_nesting = 256;

ordered_json parse(std::string_view text) { return ordered_json::parse(text, nullptr, /*allow_exceptions=*/false); }

void check_string_round_trip(std::string_view text) {
  std::string rendered;
  lodestow::append_log_string(rendered, text);
  FUZZ_CHECK(is_plain_line(rendered));
  ordered_json back = parse(rendered);
  FUZZ_CHECK(back.is_string());
  FUZZ_CHECK(back.get_ref<const std::string&>() == text);
}

// A key to append: the input itself when it could be a key value from a CSV
// file (UTF-8 without NUL), else one with escapes of every kind.
std::string key_to_append(std::string_view bytes) {
  if (bytes.size() <= 256 && lodestow::check_text(bytes) == lodestow::TextFault::none) return std::string(bytes);
  return "k\"\\/\b\f\n\r\t\x01\x7f \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  scratch().write(bytes);

  lodestow::ProgressLog log(scratch().path());
  lodestow::PostedKeys keys;
  using Loaded = lodestow::ProgressLog::Loaded;
  const Loaded loaded = log.load(&keys);

  // NUL bytes that end the file mark a cut; a NUL byte anywhere else is
  // refused (the whole-document parser would stop reading at it).
  std::string_view body = bytes;
  while (!body.empty() && body.back() == '\0') body.remove_suffix(1);
  const bool nul_tail = body.size() < bytes.size();
  const bool has_nul = body.find('\0') != std::string_view::npos;

  ordered_json input = has_nul ? ordered_json(ordered_json::value_t::discarded) : parse(body);
  const bool deep = nesting_depth(body) > deep_nesting;
  const bool valid = is_log(input) && !(deep && loaded == Loaded::unreadable);
  if (valid) {
    FUZZ_CHECK(loaded == (nul_tail ? Loaded::cut_short : Loaded::ok));
  } else if (loaded == Loaded::cut_short) {
    // The file is the recovered log's text up to a point inside its list:
    // what follows that text holds no complete key.
    const std::string text = log.text();
    FUZZ_CHECK(text.ends_with("]}"));
    const std::string_view written = std::string_view(text).substr(0, text.size() - 2);
    if (body.size() < written.size()) {
      FUZZ_CHECK(log.key_count() == 0 && written.starts_with(body));
    } else {
      FUZZ_CHECK(body.starts_with(written));
      std::string_view rest = body.substr(written.size());
      FUZZ_CHECK(rest != "]}");
      std::size_t quotes = 0;
      for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '\\') ++i;
        else if (rest[i] == '"') ++quotes;
      }
      FUZZ_CHECK(quotes <= 1);
    }
    FUZZ_CHECK(keys.size() <= log.key_count());
    return 0;
  } else {
    FUZZ_CHECK(loaded == Loaded::unreadable);
  }

  const std::string key = key_to_append(bytes);
  check_string_round_trip(key);

  if (!valid) {
    // A log that did not load is the empty one, and still takes keys.
    FUZZ_CHECK(keys.empty());
    FUZZ_CHECK(log.key_count() == 0);
    FUZZ_CHECK(log.text() == R"({"posted_keys": []})");
    log.append_key(key);
    ordered_json fresh = parse(log.text());
    FUZZ_CHECK(is_log(fresh) && fresh.size() == 1 && fresh["posted_keys"].size() == 1);
    FUZZ_CHECK(fresh["posted_keys"][0] == key);
    return 0;
  }

  const ordered_json& posted = input["posted_keys"];
  FUZZ_CHECK(log.key_count() == posted.size());
  FUZZ_CHECK(log.member_count() == input.size());
  std::unordered_set<std::string> expected_keys;
  for (const auto& posted_key : posted) expected_keys.insert(posted_key.get<std::string>());
  FUZZ_CHECK(keys.size() == expected_keys.size());
  for (const auto& expected : expected_keys) FUZZ_CHECK(keys.contains(expected));

  std::string text = log.text();
  FUZZ_CHECK(is_plain_line(text));
  ordered_json rendered = parse(text);
  FUZZ_CHECK(is_log(rendered));
  FUZZ_CHECK(rendered["posted_keys"] == posted);
  FUZZ_CHECK(rendered.size() == input.size());
  // Every member, in its place and with its value (ordered_json compares
  // objects member by member in order).
  if (!deep) FUZZ_CHECK(rendered == input);

  log.append_key(key);
  ordered_json appended = parse(log.text());
  FUZZ_CHECK(is_log(appended));
  FUZZ_CHECK(appended["posted_keys"].size() == posted.size() + 1);
  FUZZ_CHECK(appended["posted_keys"].back() == key);
  appended["posted_keys"].erase(appended["posted_keys"].size() - 1);
  if (!deep) FUZZ_CHECK(appended == input);
  return 0;
}
