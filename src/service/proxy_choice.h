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

// Whether host ("api.example", "127.0.0.1", "[::1]") is in a no_proxy list:
// names and addresses separated by commas or blanks; a name covers its
// subdomains ("example.com" and ".example.com" both cover
// "api.example.com"), an address may carry a prefix length
// ("10.0.0.0/8"); "*" alone covers every host.
bool host_in_no_proxy(std::string_view host, std::string_view no_proxy);

}  // namespace lodestow
