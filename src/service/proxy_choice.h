#pragma once
// Which proxy the run's HTTPS requests go through, read once from the
// variables libcurl reads, in its order: https_proxy, else HTTPS_PROXY, else
// all_proxy, else ALL_PROXY (the first one set decides; set and empty means
// no proxy), unless no_proxy (else NO_PROXY) names the service's host. The
// choice is then handed to curl as it stands instead of letting curl read
// the variables again, so that --verbose and the failure lines name the
// proxy that is really used. Plain http:// (to loopback only) never takes
// one: the password would go to another host in clear text.
#include <functional>
#include <string>
#include <string_view>

namespace lodestow {

struct ProxyChoice {
  std::string url;          // as given, with any password in it; empty: no proxy
  std::string source;       // the variable that gave url (or was set and empty)
  std::string skipped_for;  // the no_proxy variable that names the host, when it does
};

// How a variable is read (null when unset): std::getenv in the program.
using VariableReader = std::function<const char*(const char*)>;

ProxyChoice choose_proxy(std::string_view service_url, const VariableReader& read_variable);

// "Using the proxy http://ops:***@proxy:3128 (given by https_proxy)", or
// which proxy is not used and why, for the verbose log.
std::string proxy_description(const ProxyChoice& choice);

// Whether host is in a no_proxy list, exactly as libcurl 7.88 decides it
// (the host as curl holds it: an IPv6 address without brackets, an IPv4
// address as curl writes it, "127.1" as "127.0.0.1"). Entries are separated
// by commas or blanks; "*" alone covers every host. For a name, an entry
// covers it and its subdomains ("example.com" and ".example.com" both cover
// "api.example.com"), a trailing dot on either making no difference. For an
// IPv4 address, an entry is an address with an optional prefix length
// ("10.0.0.0/8"); a length of 0 asks for the address itself, and a short
// form ("127.1") is no address. An IPv6 host is compared as a name, so
// "::1" covers it and "[::1]" does not.
bool host_in_no_proxy(std::string_view host, std::string_view no_proxy);

// The host of url as curl holds it for that decision.
std::string host_as_curl_sees_it(std::string_view url);

}  // namespace lodestow
