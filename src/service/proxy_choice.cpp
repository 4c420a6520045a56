#include "service/proxy_choice.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "base/ascii_case.h"
#include "service/base_address.h"

namespace lodestow {
namespace {

std::size_t without_trailing_dot(std::string_view text) {
  return !text.empty() && text.back() == '.' ? text.size() - 1 : text.size();
}

// A whole number as C's atoi reads it: blanks, a sign, digits, whatever
// follows ignored; none gives 0. Beyond any prefix length, it is too large.
long atoi_like(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  long value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) value = std::min(value * 10 + (text[at] - '0'), 1000L);
  return negative ? -value : value;
}

// The host's IPv4 network: a length of 0 (or none, or no number) asks for
// the address itself; beyond 32 matches nothing.
bool ipv4_matches(const in_addr& host, std::string_view entry) {
  const auto slash = entry.find('/');
  const long bits = slash == std::string_view::npos ? 0 : atoi_like(entry.substr(slash + 1));
  if (bits < 0 || bits > 32) return false;
  in_addr network{};
  if (inet_pton(AF_INET, std::string(entry.substr(0, slash)).c_str(), &network) != 1) return false;
  if (bits == 0 || bits == 32) return host.s_addr == network.s_addr;
  const std::uint32_t mask = 0xffffffffu << (32 - bits);
  return ((ntohl(host.s_addr) ^ ntohl(network.s_addr)) & mask) == 0;
}

// A bracketed IPv6 host (curl hands its own hosts over without brackets,
// so these are compared as names): a length of 0 or none is all 128 bits.
bool ipv6_matches(std::string_view host, std::string_view entry) {
  const auto slash = entry.find('/');
  long bits = slash == std::string_view::npos ? 0 : atoi_like(entry.substr(slash + 1));
  if (bits == 0) bits = 128;
  std::array<unsigned char, 16> address{};
  std::array<unsigned char, 16> check{};
  if (inet_pton(AF_INET6, std::string(host).c_str(), address.data()) != 1) return false;
  if (inet_pton(AF_INET6, std::string(entry.substr(0, slash)).c_str(), check.data()) != 1) return false;
  if (bits < 0 || bits > 128) return false;
  const auto bytes = static_cast<std::size_t>(bits / 8);
  const int rest = static_cast<int>(bits % 8);
  if (!std::equal(address.begin(), address.begin() + static_cast<std::ptrdiff_t>(bytes), check.begin())) return false;
  return rest == 0 || ((address[bytes] ^ check[bytes]) & (0xff << (8 - rest)) & 0xff) == 0;
}

// "example.com" and ".example.com" cover "example.com" and
// "www.example.com"; a trailing dot on either side makes no difference.
bool name_matches(std::string_view host, std::string_view entry) {
  host = host.substr(0, without_trailing_dot(host));
  entry = entry.substr(0, without_trailing_dot(entry));
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.size() == host.size()) return ascii_lower(entry) == ascii_lower(host);
  if (entry.size() > host.size()) return false;
  return host[host.size() - entry.size() - 1] == '.' && ascii_lower(host.substr(host.size() - entry.size())) == ascii_lower(entry);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char* first_set(const VariableReader& read_variable, std::initializer_list<const char*> names, const char*& found) {
  for (const char* name : names) {
    if (const char* value = read_variable(name)) {
      found = name;
      return value;
    }
  }
  return nullptr;
}

}  // namespace

bool host_in_no_proxy(std::string_view host, std::string_view no_proxy) {
  if (host.empty() || no_proxy.empty()) return false;
  if (no_proxy == "*") return true;
  enum class Kind { name, ipv4, ipv6 } kind = Kind::name;
  in_addr ipv4{};
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
    kind = Kind::ipv6;
  } else if (inet_pton(AF_INET, std::string(host).c_str(), &ipv4) == 1) {
    kind = Kind::ipv4;
  }
  std::size_t at = 0;
  while (at < no_proxy.size()) {
    while (at < no_proxy.size() && is_blank(no_proxy[at])) ++at;
    const std::size_t begin = at;
    while (at < no_proxy.size() && !is_blank(no_proxy[at]) && no_proxy[at] != ',') ++at;
    const std::string_view entry = no_proxy.substr(begin, at - begin);
    if (!entry.empty()) {
      const bool match = kind == Kind::ipv4   ? ipv4_matches(ipv4, entry)
                         : kind == Kind::ipv6 ? ipv6_matches(host, entry)
                                              : name_matches(host, entry);
      if (match) return true;
    }
    while (at < no_proxy.size() && is_blank(no_proxy[at])) ++at;
    while (at < no_proxy.size() && no_proxy[at] == ',') ++at;
  }
  return false;
}

std::string host_as_curl_sees_it(std::string_view url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return host_of_url(url);
  std::string host = host_of_url(url);
  char* part = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
    curl_free(part);
  }
  curl_url_cleanup(parsed);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

ProxyChoice choose_proxy(std::string_view service_url, const VariableReader& read_variable) {
  if (!starts_with_ignoring_case(service_url, "https://")) return {};
  const char* no_proxy_name = nullptr;
  if (const char* no_proxy = first_set(read_variable, {"no_proxy", "NO_PROXY"}, no_proxy_name);
      no_proxy != nullptr && host_in_no_proxy(host_as_curl_sees_it(service_url), no_proxy)) {
    return {{}, {}, no_proxy_name};
  }
  const char* source = nullptr;
  const char* proxy = first_set(read_variable, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}, source);
  if (proxy == nullptr) return {};
  return {proxy, source, {}};
}

std::string proxy_description(const ProxyChoice& choice) {
  if (!choice.url.empty()) return fmt::format("Using the proxy {} (given by {})", without_password(choice.url), choice.source);
  if (!choice.skipped_for.empty()) return fmt::format("Using no proxy: {} names the service's host", choice.skipped_for);
  if (!choice.source.empty()) return fmt::format("Using no proxy ({} is empty)", choice.source);
  return "Using no proxy";
}

}  // namespace lodestow
