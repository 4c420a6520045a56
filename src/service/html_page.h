#pragma once
// Front servers (reverse proxies, load balancers) answer with HTML pages of
// their own: "502 Bad Gateway", "413 Request Entity Too Large". A failure
// line shows what such a page says, not its markup.
#include <optional>
#include <string>
#include <string_view>

namespace lodestow {

// What an HTML page says in a few words: its title, or without one its text
// with the tags taken out; blanks and line breaks folded to single spaces.
// Absent when body is not an HTML page.
std::optional<std::string> html_page_words(std::string_view body);

}  // namespace lodestow
