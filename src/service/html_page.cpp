#include "service/html_page.h"

#include "base/ascii_case.h"

namespace lodestow {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// The few entities a server's own page uses; any other stays as written.
std::string decoded(std::string_view text) {
  static constexpr std::pair<std::string_view, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&nbsp;", ' '}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [name, c] : entities) {
        if (text.substr(i, name.size()) == name) {
          out.push_back(c);
          i += name.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

std::string folded(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (is_space(c)) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The text between the tags of markup; the words inside <head> other than
// the title, and scripts and styles, are not text anyone reads.
std::string text_of(std::string_view markup, std::string_view lower) {
  std::string text;
  std::size_t at = 0;
  while (at < markup.size()) {
    if (markup[at] != '<') {
      text.push_back(markup[at++]);
      continue;
    }
    for (std::string_view hidden : {"<script", "<style"}) {
      if (lower.substr(at, hidden.size()) == hidden) {
        const std::string closing = "</" + std::string(hidden.substr(1));
        const std::size_t end = lower.find(closing, at);
        at = end == std::string_view::npos ? markup.size() : end;
        break;
      }
    }
    const std::size_t close = markup.find('>', at);
    if (close == std::string_view::npos) break;
    at = close + 1;
    text.push_back(' ');  // a tag parts words: "<p>a</p><p>b</p>" reads "a b"
  }
  return text;
}

}  // namespace

std::optional<std::string> html_page_words(std::string_view body) {
  std::size_t start = 0;
  if (body.starts_with("\xEF\xBB\xBF")) start = 3;  // a byte order mark
  while (start < body.size() && is_space(body[start])) ++start;
  body.remove_prefix(start);
  const std::string lower = ascii_lower(body);
  const bool html = lower.starts_with("<!doctype html") || lower.starts_with("<html") ||
                    (lower.starts_with("<") && (lower.find("<html") != std::string::npos ||
                                                lower.find("<title") != std::string::npos ||
                                                lower.find("<body") != std::string::npos));
  if (!html) return std::nullopt;

  const std::size_t title_tag = lower.find("<title");
  if (title_tag != std::string::npos) {
    const std::size_t open_end = lower.find('>', title_tag);
    const std::size_t close = lower.find("</title", title_tag);
    if (open_end != std::string::npos && close != std::string::npos && open_end < close) {
      std::string title = folded(decoded(body.substr(open_end + 1, close - open_end - 1)));
      if (!title.empty()) return title;
    }
  }
  // Without a title, the words of the body (those of <head> are not read).
  std::size_t from = 0;
  if (const std::size_t head_end = lower.find("</head"); head_end != std::string::npos) from = head_end;
  return folded(decoded(text_of(body.substr(from), std::string_view(lower).substr(from))));
}

}  // namespace lodestow
