#pragma once
// Turns the --server text into the base address of every request.
// Plain http:// is allowed to loopback only, so that credentials never
// cross a network in clear text.
#include <string>
#include <string_view>

namespace lodestow {

struct BaseAddress {
  std::string url;    // empty when refused
  std::string error;  // why it was refused
};

BaseAddress make_base_address(std::string_view server);

// The host of a request's URL ("127.0.0.1", "[::1]", "api.example"), and
// host:port with the scheme's default port filled in, for messages.
std::string host_of_url(std::string_view url);
std::string host_and_port_of_url(std::string_view url);
bool is_loopback_host(std::string_view host);

}  // namespace lodestow
