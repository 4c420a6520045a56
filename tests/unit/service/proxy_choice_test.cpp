// Which proxy a run takes from the variables libcurl reads, and the
// no_proxy list.
#include <gtest/gtest.h>

#include <map>

#include "service/proxy_choice.h"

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

}  // namespace
}  // namespace lodestow
