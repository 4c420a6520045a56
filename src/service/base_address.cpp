#include "service/base_address.h"

#include "base/ascii_case.h"
#include "base/control_characters.h"

#include <arpa/inet.h>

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

// Where the password in the user part ("user:password@") begins and ends;
// both npos when there is none. The user part is what comes before the last
// "@" of the authority, which ends at the first "/", "?" or "#".
std::pair<std::size_t, std::size_t> password_span(std::string_view address) {
  constexpr auto none = std::make_pair(std::string_view::npos, std::string_view::npos);
  const auto scheme_end = address.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::string_view authority = address.substr(start, address.find_first_of("/?#", start) - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return none;
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) return none;
  return {start + colon + 1, start + at};
}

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
  if (starts_with_ignoring_case(server, "http://") && !is_loopback_host(host)) {
    return {{}, "Refusing plain http:// to " + host +
                    ": credentials would travel in clear text. Use https:// (http:// is allowed for loopback only)."};
  }
  return {url, {}};
}

}  // namespace lodestow
