// Which proxy a run takes from the variables libcurl reads, and the
// no_proxy list.
#include <gtest/gtest.h>

#include <map>

#include "service/proxy_choice.h"
#include "support/process.h"
#include "support/refusing_proxy.h"

namespace lodestow {
namespace {

TEST(ProxyChoice, TheFirstVariableSetInLibcurlsOrderDecides) {
  struct Case {
    std::map<std::string, std::string> variables;
    std::string service;
    std::string description;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "https://api.example", "Using no proxy"},
           {{{"HTTPS_PROXY", "http://p:1"}}, "https://api.example", "Using the proxy http://p:1 (given by HTTPS_PROXY)"},
           {{{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:1"}}, "https://api.example",
            "Using the proxy http://a:1 (given by https_proxy)"},
           {{{"ALL_PROXY", "http://c:1"}, {"all_proxy", "http://d:1"}}, "https://api.example",
            "Using the proxy http://d:1 (given by all_proxy)"},
           {{{"ALL_PROXY", "http://c:1"}, {"HTTPS_PROXY", "http://b:1"}}, "https://api.example",
            "Using the proxy http://b:1 (given by HTTPS_PROXY)"},
           // http_proxy is for plain HTTP, which this run speaks only to loopback, without a proxy.
           {{{"http_proxy", "http://e:1"}, {"HTTP_PROXY", "http://e:1"}}, "https://api.example", "Using no proxy"},
           {{{"https_proxy", "http://a:1"}}, "http://127.0.0.1:8080", "Using no proxy"},
           {{{"https_proxy", ""}, {"ALL_PROXY", "http://c:1"}}, "https://api.example", "Using no proxy (https_proxy is empty)"},
           {{{"https_proxy", "http://ops:secret@a:1"}}, "https://api.example",
            "Using the proxy http://ops:***@a:1 (given by https_proxy)"},
           {{{"https_proxy", "ops:secret@a:1"}}, "https://api.example", "Using the proxy ops:***@a:1 (given by https_proxy)"},
           {{{"https_proxy", "http://a:1"}, {"no_proxy", "example.org,api.example"}}, "https://api.example:8443/x",
            "Using no proxy: no_proxy names the service's host"},
           {{{"https_proxy", "http://a:1"}, {"no_proxy", ""}, {"NO_PROXY", "*"}}, "https://api.example",
            "Using the proxy http://a:1 (given by https_proxy)"},
           {{{"https_proxy", "http://a:1"}, {"NO_PROXY", "*"}}, "https://api.example",
            "Using no proxy: NO_PROXY names the service's host"},
       }) {
    auto read = [&](const char* name) -> const char* {
      auto found = c.variables.find(name);
      return found == c.variables.end() ? nullptr : found->second.c_str();
    };
    EXPECT_EQ(proxy_description(choose_proxy(c.service, read)), c.description) << c.service;
  }
}

TEST(ProxyChoice, NoProxyNamesHostsDomainsAndAddressRanges) {
  struct Case {
    std::string host;
    std::string no_proxy;
    bool skipped;
  };
  for (const Case& c : std::vector<Case>{
           {"api.example", "*", true},
           {"api.example", "api.example", true},
           {"API.Example", "api.example", true},
           {"api.example", "example", true},
           {"api.example", ".example", true},
           {"example", ".example", true},
           {"api.example", "pi.example", false},
           {"api.example", "other.example, example.org", false},
           {"api.example", "other.example, api.example", true},
           {"api.example", "other.example api.example", true},
           {"api.example", "*.example", false},  // "*" is a wildcard alone only
           {"api.example", "", false},
           {"127.0.0.1", "127.0.0.1", true},
           {"127.0.0.1", "127.0.0.2", false},
           {"127.0.0.1", "127.0.0.0/8", true},
           {"128.0.0.1", "127.0.0.0/8", false},
           {"10.1.2.3", "10.1.0.0/16", true},
           {"10.2.2.3", "10.1.0.0/16", false},
           {"[::1]", "::1", true},
           {"[2001:db8::5]", "2001:db8::/32", true},
           {"[2001:db9::5]", "2001:db8::/32", false},
           {"127.0.0.1", "::1", false},
           {"127.0.0.1", "127.0.0.0/33", false},
       }) {
    EXPECT_EQ(host_in_no_proxy(c.host, c.no_proxy), c.skipped) << c.host << " in " << c.no_proxy;
  }
}

// The decision is libcurl's own (7.88): each case is checked against the
// curl command as well, with the proxy variables pointing at a local proxy
// that refuses every tunnel; curl's direct connections all go to
// 127.0.0.1:1, where nothing listens, whatever the address asked for.
TEST(ProxyChoice, NoProxyIsReadAsLibcurlReadsIt) {
  struct Case {
    std::string service;
    std::string no_proxy;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"https://localhost:8443", "localhost", true},
      {"https://localhost.:8443", "localhost", true},  // a trailing dot on the host
      {"https://localhost:8443", "localhost.", true},  // or on the entry
      {"https://localhost:8443", " * ", false},        // "*" only as the whole list
      {"https://127.1:8443", "127.0.0.1", true},       // curl writes the short form out
      {"https://127.0.0.1:8443", "127.1", false},      // an entry in short form is no address
      {"https://127.0.0.1:8443", "127.0.0.0/8", true},
      {"https://127.0.0.1:8443", "127.0.0.1/32", true},
      {"https://127.0.0.1:8443", "0.0.0.0/1", true},
      {"https://127.0.0.1:8443", "128.0.0.0/1", false},
      {"https://127.0.0.1:8443", "0.0.0.0/0", false},  // a length of 0: the address itself
      {"https://127.0.0.1:8443", "127.0.0.1/33", false},
      {"https://127.0.0.1:8443", "127.0.0.1/x", true},  // no number: the address itself
      {"https://[::1]:8443", "::1", true},               // an IPv6 host is compared as a name
      {"https://[::1]:8443", "[::1]", false},
      {"https://[::1]:8443", "::1/128", false},
      {"https://api.example:8443", "example", true},
      {"https://api.example:8443", ".example", true},
      {"https://API.Example:8443", "api.example", true},
      {"https://api.example:8443", "pi.example", false},
      {"https://api.example:8443", "*.example", false},
      {"https://api.example:8443", "*", true},
      {"https://api.example:8443", "a.org api.example", true},
      {"https://api.example:8443", "a.org,, \tapi.example", true},
      {"https://api.example:8443", "example.org", false},
      {"https://api.example:8443", "", false},
  };
  testing::RefusingProxy proxy;
  for (const Case& c : cases) {
    auto read = [&](const char* name) -> const char* {
      if (std::string_view(name) == "https_proxy") return "http://127.0.0.1:3128";
      return std::string_view(name) == "no_proxy" ? c.no_proxy.c_str() : nullptr;
    };
    EXPECT_EQ(choose_proxy(c.service, read).url.empty(), c.direct) << c.service << " with no_proxy=" << c.no_proxy;

    const std::size_t tunnels_before = proxy.request_lines().size();
    testing::ProcessRequest request;
    request.args = {"/usr/bin/curl", "-q", "-s", "-o", "/dev/null", "--max-time", "20", "--connect-to", "::127.0.0.1:1",
                    c.service + "/"};
    request.environment = {"https_proxy=" + proxy.url(), "no_proxy=" + c.no_proxy, "HTTPS_PROXY", "ALL_PROXY",
                           "all_proxy", "NO_PROXY", "CURL_HOME=/nonexistent", "HOME=/nonexistent"};
    testing::run_process(request);
    const bool curl_went_direct = proxy.request_lines().size() == tunnels_before;
    EXPECT_EQ(curl_went_direct, c.direct) << "curl itself: " << c.service << " with no_proxy=" << c.no_proxy;
  }
}

}  // namespace
}  // namespace lodestow
