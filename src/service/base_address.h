#pragma once
// Turns the --server text into the base address of every request.
// Plain http:// is allowed to loopback only, so that credentials never
// cross a network in clear text.
#include <string>
#include <string_view>
#include <utility>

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

// The address as it may be shown: a password in its user part replaced by
// "***" ("https://ops:***@host:8443"), as curl shows one; the user name and
// everything else as given. Also for an address without a scheme
// ("ops:pw@proxy:3128"). The request itself still carries the password.
std::string without_password(std::string_view address);

// The password in the user part of address, as written there (percent
// escapes kept); empty when there is none.
std::string password_of(std::string_view address);
// Where that password begins and ends in address; both npos when there is none.
std::pair<std::size_t, std::size_t> password_span(std::string_view address);

// text with each "%XX" escape turned into its byte: the password a service
// receives, and may echo, from "p%40ss" is "p@ss".
std::string percent_decoded(std::string_view text);

// Why curl cannot read address as a URL (its own words), or empty when it
// can. guess_scheme: as curl reads a proxy address, which may lack a scheme.
std::string url_syntax_fault(std::string_view address, bool guess_scheme);

}  // namespace lodestow
