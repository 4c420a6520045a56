#include "crash/log_state.h"

#include <cctype>
#include <string_view>

#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

std::string excerpt(const std::string& text) {
  if (text.size() <= 240) return text;
  return text.substr(0, 160) + " ... " + text.substr(text.size() - 60) + " (" + std::to_string(text.size()) +
         " bytes)";
}

}  // namespace

// A complete log is exactly {"posted_keys": ["K...", "K..."]}: one object,
// one member, ", " between keys, no line end. A kill inside an append may
// leave that text cut anywhere inside the list or its closing "]}"; then
// the complete keys before the cut count. Anything else is reported.
LogState read_log(const std::string& path) {
  LogState state;
  if (!file_exists(path)) return state;
  state.exists = true;
  const std::string text = read_file(path);
  const std::string_view opening = "{\"posted_keys\": [";
  const std::string_view closing = "]}";
  auto not_a_log = [&](const std::string& what) {
    state.problem = "the progress log " + what + ": " + excerpt(text);
    return state;
  };
  if (text.size() < opening.size()) {
    if (!opening.starts_with(text)) return not_a_log("does not begin as a log");
    state.cut = true;
    return state;
  }
  if (!std::string_view(text).starts_with(opening)) return not_a_log("does not begin as a log");
  std::string_view rest(text);
  rest.remove_prefix(opening.size());
  for (;;) {
    if (rest == closing) return state;
    if (closing.starts_with(rest)) break;  // nothing, or "]" alone
    if (!state.keys.empty()) {
      if (std::string_view(", ").starts_with(rest)) break;
      if (rest == ",}") break;  // an append torn after its first byte, the old "}" still after it
      if (!rest.starts_with(", ")) return not_a_log("has something other than \", \" between keys");
      rest.remove_prefix(2);
      if (rest.empty()) break;
    }
    if (rest.front() != '"') return not_a_log("has something other than a key in its list");
    const auto end = rest.find('"', 1);
    if (end == std::string_view::npos) break;  // inside a key
    state.keys.emplace_back(rest.substr(1, end - 1));
    rest.remove_prefix(end + 1);
  }
  state.cut = true;
  return state;
}

std::size_t keys_before_recorded_length(const std::string& path, const LogState& log) {
  const std::string recorded = read_file(path + ".lock");
  if (recorded.empty() || !std::isdigit(static_cast<unsigned char>(recorded.front()))) return log.keys.size();
  const std::size_t length = std::stoul(recorded);
  const std::string text = read_file(path);
  std::size_t count = 0;
  for (std::size_t at = text.find('"', 17); at != std::string::npos && count < log.keys.size();
       at = text.find('"', at + 1)) {
    const std::size_t end = text.find('"', at + 1);
    if (end == std::string::npos || end >= length) break;
    ++count;
    at = end;
  }
  return count;
}

}  // namespace lodestow::testing
