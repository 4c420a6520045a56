// HTTPS through a CONNECT proxy: uploads go through one tunnel, a proxy that
// refuses the tunnel is said to have refused it (nothing reached the
// service), one that cannot be reached is retried as a refused connection
// is, and --verbose names the proxy and where it came from. A password of
// the proxy is never shown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>

#include "e2e/e2e_util.h"
#include "support/refusing_proxy.h"
#include "support/sandbox.h"
#include "support/test_certificates.h"
#include "support/tunnel_proxy.h"

namespace lodestow::testing {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct HttpsSandbox {
  explicit HttpsSandbox(const std::string& dir)
      : files(make_certificates(dir, "IP:127.0.0.1")), sandbox(dir, {"--tls-cert", files.server_cert, "--tls-key", files.server_key}) {}
  CertificateFiles files;
  Sandbox sandbox;
};

// A loopback port where nothing listens.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

const std::string proxy_password = "Proxy-Pa55-never-shown";

ProcessResult login_through(const HttpsSandbox& https, const std::string& csv, const std::vector<std::string>& environment,
                            const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {"--csv", csv, "--server", https.sandbox.url(), "--cacert", https.files.ca_cert,
                                   "--user", sandbox_email, "--password", sandbox_password, "--restart"};
  args.insert(args.end(), more.begin(), more.end());
  return run_lodestow_in(environment, args);
}

TEST(Proxy, UploadsGoThroughOneTunnelAndTheProxyPasswordIsNeverShown) {
  TempDir dir;
  std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(3500));
  HttpsSandbox https(dir.path());
  TunnelProxy proxy("ops", proxy_password);
  const std::string with_password = "http://ops:" + proxy_password + "@127.0.0.1:" + std::to_string(proxy.port());
  ProcessResult r = login_through(https, csv, {"https_proxy=" + with_password}, {"--verbose"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(contains(r.out + r.err, proxy_password)) << r.out << r.err;
  EXPECT_TRUE(contains(without_times(r.out), "\nUsing the proxy http://ops:***@127.0.0.1:" +
                                                 std::to_string(proxy.port()) + " (given by https_proxy)\n"))
      << r.out;
  auto keys = https.sandbox.received_keys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 3500u);
  EXPECT_EQ(proxy.tunnels_opened(), 1) << "the login and every batch share one tunnel";
}

// A refusal of the tunnel is the proxy's, not the service's: said as such,
// with the proxy's address and status, not retried, and nothing was sent.
TEST(Proxy, AProxyThatRefusesTheTunnelIsNamedAndNothingIsSent) {
  TempDir dir;
  std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(5));
  HttpsSandbox https(dir.path());
  TunnelProxy proxy("ops", proxy_password);
  RefusingProxy forbidding;
  const std::string port = std::to_string(proxy.port());
  const std::string nothing_sent = "nothing was sent to " + https.sandbox.url() + "/api/v2/auth/login/.";
  const std::string wants_credentials = " refused the tunnel (HTTP 407: the proxy's own credentials are missing or wrong); ";
  struct Case {
    std::string proxy;  // https_proxy
    std::string last_line;
  };
  for (const Case& c : std::vector<Case>{
           {"http://ops:wrong-" + proxy_password + "@127.0.0.1:" + port,
            "Login failed: the proxy http://ops:***@127.0.0.1:" + port + wants_credentials + nothing_sent},
           {"http://127.0.0.1:" + port, "Login failed: the proxy http://127.0.0.1:" + port + wants_credentials + nothing_sent},
           {forbidding.url(), "Login failed: the proxy " + forbidding.url() + " refused the tunnel (HTTP 403); " + nothing_sent},
       }) {
    for (bool json : {false, true}) {
      ProcessResult r = login_through(https, csv, {"https_proxy=" + c.proxy}, json ? std::vector<std::string>{"--json"}
                                                                                   : std::vector<std::string>{});
      EXPECT_EQ(r.status, 3) << c.proxy << "\n" << r.out << r.err;
      EXPECT_EQ(lines_of(r.err).back(), c.last_line) << r.err;
      EXPECT_FALSE(contains(r.out + r.err, proxy_password)) << r.out << r.err;
      EXPECT_FALSE(contains(r.out + r.err, "retrying")) << r.err;
      if (json) {
        EXPECT_EQ(nlohmann::json::parse(r.out)["failure"]["message"], c.last_line) << r.out;
      }
    }
  }
  EXPECT_EQ(proxy.tunnels_opened(), 0);
  EXPECT_FALSE(contains(read_file(https.sandbox.output_path()), "POST"));
}

TEST(Proxy, AProxyThatCannotBeReachedIsRetriedAsARefusedConnection) {
  TempDir dir;
  std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(5));
  HttpsSandbox https(dir.path());
  const std::string proxy = "http://ops:" + proxy_password + "@127.0.0.1:" + std::to_string(closed_port());
  ProcessResult r = login_through(https, csv, {"HTTPS_PROXY=" + proxy});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_EQ(count_of(r.err, "; retrying in "), 4u) << r.err;
  const std::string last = lines_of(r.err).back();
  EXPECT_EQ(last.rfind("Login failed after 4 retries: ", 0), 0u) << last;
  EXPECT_TRUE(last.ends_with("; tried " + https.sandbox.url() + "/api/v2/auth/login/ through the proxy http://ops:***@" +
                             proxy.substr(proxy.find('@') + 1) + ")."))
      << last;
  EXPECT_FALSE(contains(r.out + r.err, proxy_password)) << r.out << r.err;
}

// Which variable gave the proxy, in libcurl's order, or that none is used;
// the run really goes the way the line says.
TEST(Proxy, VerboseNamesTheProxyInUseAndWhereItCameFrom) {
  TempDir dir;
  std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(5));
  HttpsSandbox https(dir.path());
  TunnelProxy proxy;
  const std::string unused = "http://127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    std::vector<std::string> environment;
    std::string line;
    int tunnels;  // opened by this run
  };
  for (const Case& c : std::vector<Case>{
           {{"HTTPS_PROXY=" + proxy.url()}, "Using the proxy " + proxy.url() + " (given by HTTPS_PROXY)", 1},
           {{"https_proxy=" + proxy.url(), "HTTPS_PROXY=" + unused}, "Using the proxy " + proxy.url() + " (given by https_proxy)", 1},
           {{"ALL_PROXY=" + proxy.url()}, "Using the proxy " + proxy.url() + " (given by ALL_PROXY)", 1},
           {{"https_proxy=", "ALL_PROXY=" + unused}, "Using no proxy (https_proxy is empty)", 0},
           {{"https_proxy=" + unused, "no_proxy=localhost,127.0.0.1"}, "Using no proxy: no_proxy names the service's host", 0},
           {{}, "Using no proxy", 0},
       }) {
    const int before = proxy.tunnels_opened();
    ProcessResult r = login_through(https, csv, c.environment, {"--verbose"});
    EXPECT_EQ(r.status, 0) << c.line << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(without_times(r.out), "\n" + c.line + "\n")) << c.line << "\n" << r.out;
    EXPECT_EQ(proxy.tunnels_opened() - before, c.tunnels) << c.line;
  }
}

}  // namespace
}  // namespace lodestow::testing
