#include "service/base_address.h"

#include "base/ascii_case.h"
#include "base/control_characters.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <utility>

namespace lodestow {
namespace {

// The host part of "host", "host:port", "[v6]:port", "user@host" (after the scheme).
std::string host_of(std::string_view authority_and_path) {
  std::string_view authority = authority_and_path.substr(0, authority_and_path.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    return std::string(authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

std::string_view after_scheme(std::string_view url) {
  auto scheme_end = url.find("://");
  return scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
}

// The port written in "host:port/...", "[v6]:port/...", or empty.
std::string_view port_of(std::string_view authority_and_path) {
  std::string_view authority = authority_and_path.substr(0, authority_and_path.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (auto close = authority.rfind(']'); close != std::string_view::npos) authority.remove_prefix(close + 1);
  auto colon = authority.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
}

bool is_port_text(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Where the password in the user part ("user:password@") begins and ends;
// both npos when there is none. The user part is what comes before the last
// "@" of the authority, which ends at the first "/", "?" or "#". A password
// may hold one of those three itself ("ops:pa/ss@host"): an authority
// without "@" whose text after its ":" is no port, in an address with an
// "@" further on, is taken as the start of a user part that runs to the
// last "@". Such an address is refused, but it is shown without the
// password first.
std::pair<std::size_t, std::size_t> password_span(std::string_view address) {
  constexpr auto none = std::make_pair(std::string_view::npos, std::string_view::npos);
  const auto scheme_end = address.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::string_view authority = address.substr(start, address.find_first_of("/?#", start) - start);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos || colon + 1 == at) return none;
    return {start + colon + 1, start + at};
  }
  const auto colon = authority.find(':');
  const auto last_at = address.rfind('@');
  if (colon == std::string_view::npos || colon == 0 || authority.front() == '[' || last_at == std::string_view::npos ||
      last_at < start + authority.size() || is_port_text(authority.substr(colon + 1))) {
    return none;
  }
  return {start + colon + 1, last_at};
}

namespace {

bool has_blank_or_control(std::string_view text) {
  return text.find(' ') != std::string_view::npos || has_control_character(text);
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string h = ascii_lower(host);
  if (h == "localhost" || h == "[::1]") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  return false;
}

std::string without_password(std::string_view address) {
  const auto [begin, end] = password_span(address);
  if (begin == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, begin)) + "***" + std::string(address.substr(end));
}

std::string password_of(std::string_view address) {
  const auto [begin, end] = password_span(address);
  return begin == std::string_view::npos ? std::string() : std::string(address.substr(begin, end - begin));
}

std::string percent_decoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

std::string url_syntax_fault(std::string_view address, bool guess_scheme) {
  CURLU* url = curl_url();
  if (url == nullptr) return "out of memory";
  const std::string text(address);
  const CURLUcode code = curl_url_set(url, CURLUPART_URL, text.c_str(),
                                      guess_scheme ? CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME : 0U);
  curl_url_cleanup(url);
  return code == CURLUE_OK ? std::string() : std::string(curl_url_strerror(code));
}

std::string host_of_url(std::string_view url) { return host_of(after_scheme(url)); }

std::string host_and_port_of_url(std::string_view url) {
  std::string_view port = port_of(after_scheme(url));
  if (port.empty()) port = starts_with_ignoring_case(url, "http://") ? "80" : "443";
  return host_of_url(url) + ":" + std::string(port);
}

BaseAddress make_base_address(std::string_view server) {
  if (server.empty() || has_blank_or_control(server)) {
    return {{}, "The server address \"" + without_password(server) + "\" is not a valid host name or URL."};
  }
  std::string url;
  std::string_view rest;
  if (starts_with_ignoring_case(server, "https://")) {
    url = std::string(server);
    rest = server.substr(8);
  } else if (starts_with_ignoring_case(server, "http://")) {
    url = std::string(server);
    rest = server.substr(7);
  } else if (server.find("://") != std::string_view::npos) {
    return {{}, "The server address " + without_password(server) + " uses a scheme other than http:// or https://."};
  } else {
    url = "https://" + std::string(server);
    rest = server;
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::string host = host_of(rest);
  if (host.empty()) {
    return {{}, "The server address " + without_password(server) + " names no host."};
  }
  // What curl cannot read as an address (a port that is no number, a "/"
  // in a password) is the operator's to mend: nothing is sent.
  if (std::string fault = url_syntax_fault(url, false); !fault.empty()) {
    return {{}, "The server address " + without_password(server) + " is not a valid URL (" + fault + ")."};
  }
  if (starts_with_ignoring_case(server, "http://") && !is_loopback_host(host)) {
    return {{}, "Refusing plain http:// to " + host +
                    ": credentials would travel in clear text. Use https:// (http:// is allowed for loopback only)."};
  }
  return {url, {}};
}

}  // namespace lodestow
