#include "service/proxy_choice.h"

#include <arpa/inet.h>
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <optional>

#include "base/ascii_case.h"
#include "service/base_address.h"

namespace lodestow {
namespace {

// An address's bytes: 4 for IPv4, 16 for IPv6; none for a name.
struct Address {
  std::array<unsigned char, 16> bytes{};
  std::size_t size = 0;
};

std::optional<Address> address_of(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  const std::string zero_ended(text);
  Address address;
  if (inet_pton(AF_INET, zero_ended.c_str(), address.bytes.data()) == 1) {
    address.size = 4;
  } else if (inet_pton(AF_INET6, zero_ended.c_str(), address.bytes.data()) == 1) {
    address.size = 16;
  } else {
    return std::nullopt;
  }
  return address;
}

// "10.0.0.0/8" covers 10.1.2.3; an address without a length covers itself only.
bool address_matches(const Address& host, std::string_view entry) {
  const auto slash = entry.find('/');
  const std::optional<Address> network = address_of(entry.substr(0, slash));
  if (!network || network->size != host.size) return false;
  std::size_t bits = host.size * 8;
  if (slash != std::string_view::npos) {
    const std::string_view length = entry.substr(slash + 1);
    auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), bits);
    if (error != std::errc{} || end != length.data() + length.size() || bits > host.size * 8) return false;
  }
  for (std::size_t bit = 0; bit < bits; ++bit) {
    const unsigned mask = 0x80u >> (bit % 8);
    if ((host.bytes[bit / 8] & mask) != (network->bytes[bit / 8] & mask)) return false;
  }
  return true;
}

bool name_matches(std::string_view host, std::string_view entry) {
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.empty() || entry.size() > host.size()) return false;
  const std::string_view tail = host.substr(host.size() - entry.size());
  if (ascii_lower(tail) != ascii_lower(entry)) return false;
  return host.size() == entry.size() || host[host.size() - entry.size() - 1] == '.';
}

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
  if (no_proxy == "*") return true;
  const std::optional<Address> host_address = address_of(host);
  std::size_t at = 0;
  while (at < no_proxy.size()) {
    const std::size_t end = std::min(no_proxy.find_first_of(", \t", at), no_proxy.size());
    const std::string_view entry = no_proxy.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) continue;
    if (host_address ? address_matches(*host_address, entry) : name_matches(host, entry)) return true;
  }
  return false;
}

ProxyChoice choose_proxy(std::string_view service_url, const VariableReader& read_variable) {
  if (!starts_with_ignoring_case(service_url, "https://")) return {};
  const char* no_proxy_name = nullptr;
  if (const char* no_proxy = first_set(read_variable, {"no_proxy", "NO_PROXY"}, no_proxy_name);
      no_proxy != nullptr && host_in_no_proxy(host_of_url(service_url), no_proxy)) {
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
