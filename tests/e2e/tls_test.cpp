// The sandbox over HTTPS with a throw-away CA: which CA bundle is trusted,
// and a certificate that is refused sends nothing.
#include <gtest/gtest.h>

#include <set>

#include "e2e/e2e_util.h"
#include "support/refusing_proxy.h"
#include "support/sandbox.h"
#include "support/test_certificates.h"

namespace lodestow::testing {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct HttpsSandbox {
  explicit HttpsSandbox(const std::string& dir, const std::string& subject_alt_name = "IP:127.0.0.1")
      : files(make_certificates(dir, subject_alt_name)),
        sandbox(dir, {"--tls-cert", files.server_cert, "--tls-key", files.server_key}) {}
  CertificateFiles files;
  Sandbox sandbox;
};

// An upload of csv to the HTTPS sandbox with the token, with changes to the
// environment (as run_lodestow_in takes them) and further options.
ProcessResult run_over_https(const HttpsSandbox& https, const std::string& csv,
                             const std::vector<std::string>& environment, const std::vector<std::string>& more) {
  std::vector<std::string> args = {"--csv", csv, "--server", https.sandbox.url(), "--token", sandbox_token};
  args.insert(args.end(), more.begin(), more.end());
  return run_lodestow_in(environment, args);
}

TEST(Tls, TheTrustedCaComesFromTheOptionOrTheVariablesCurlReads) {
  struct Case {
    std::string name;
    bool option;                    // --cacert <the CA>
    std::string variable;           // set to the CA when not empty
    std::string stale_variable;     // set to a missing file when not empty: the option wins
  };
  for (const Case& c : std::vector<Case>{
           {"--cacert", true, "", ""},
           {"SSL_CERT_FILE", false, "SSL_CERT_FILE", ""},
           {"CURL_CA_BUNDLE", false, "CURL_CA_BUNDLE", ""},
           {"--cacert over a stale SSL_CERT_FILE", true, "", "SSL_CERT_FILE"},
       }) {
    TempDir dir;
    std::string csv = dir.file("data.csv");
    write_file(csv, make_csv(1500));
    HttpsSandbox https(dir.path());
    ASSERT_EQ(https.sandbox.url().rfind("https://127.0.0.1:", 0), 0u);
    std::vector<std::string> environment;
    if (!c.variable.empty()) environment.push_back(c.variable + "=" + https.files.ca_cert);
    if (!c.stale_variable.empty()) environment.push_back(c.stale_variable + "=" + dir.file("missing.pem"));
    std::vector<std::string> args = {"--csv",  csv,           "--server",   https.sandbox.url(),
                                     "--user", sandbox_email, "--password", sandbox_password};
    if (c.option) args.insert(args.end(), {"--cacert", https.files.ca_cert});
    ProcessResult r = run_lodestow_in(environment, args);
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
    auto keys = https.sandbox.received_keys();
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1500u) << c.name;
  }
}

TEST(Tls, ARefusedCertificateIsNotRetriedAndNothingIsSent) {
  struct Case {
    std::string name;
    std::string subject_alt_name;  // of the service's certificate
    bool trust_ca;                 // --cacert <the CA>
    bool another_name;             // the line says the certificate is for another name
  };
  for (const Case& c : std::vector<Case>{
           {"a CA that is not trusted", "IP:127.0.0.1", false, false},
           {"a certificate for another name", "DNS:other.example", true, true},
           {"a certificate for another address", "IP:127.0.0.2", true, true},
       }) {
    TempDir dir;
    std::string csv = dir.file("data.csv");
    write_file(csv, make_csv(5));
    HttpsSandbox https(dir.path(), c.subject_alt_name);
    std::vector<std::string> args = {"--csv",  csv,           "--server",   https.sandbox.url(),
                                     "--user", sandbox_email, "--password", sandbox_password};
    if (c.trust_ca) args.insert(args.end(), {"--cacert", https.files.ca_cert});
    ProcessResult r = run_lodestow_in({}, args);
    EXPECT_EQ(r.status, 3) << c.name << "\n" << r.out << r.err;
    auto lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back().rfind("Login failed: the service's certificate was refused", 0), 0u) << lines.back();
    EXPECT_TRUE(contains(lines.back(), "nothing was sent to " + https.sandbox.url() + "/api/v2/auth/login/."))
        << lines.back();
    // The --cacert hint only where the issuer is not trusted.
    EXPECT_EQ(contains(lines.back(), "the certificate is for another name than 127.0.0.1;"), c.another_name)
        << lines.back();
    EXPECT_EQ(contains(lines.back(), "trust its CA with --cacert FILE"), !c.another_name) << lines.back();
    EXPECT_FALSE(contains(r.err, "retrying")) << c.name << ": " << r.err;
    EXPECT_FALSE(contains(read_file(https.sandbox.output_path()), "POST")) << c.name << ": a request was answered";
  }
}

// The bundle given is the one that failed: the line names it, and does not
// suggest --cacert as the cure.
TEST(Tls, ACaBundleThatDoesNotVouchForTheServiceIsNamed) {
  TempDir dir;
  std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(5));
  HttpsSandbox https(dir.path());
  TempDir other;
  const CertificateFiles other_ca = make_certificates(other.path(), "IP:127.0.0.1");
  for (bool by_variable : {false, true}) {
    ProcessResult r = by_variable ? run_over_https(https, csv, {"SSL_CERT_FILE=" + other_ca.ca_cert}, {"--resume"})
                                  : run_over_https(https, csv, {}, {"--resume", "--cacert", other_ca.ca_cert});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    const std::string last = lines_of(r.err).back();
    EXPECT_TRUE(contains(last, "The CA certificates in " + other_ca.ca_cert + " (given by " +
                                   (by_variable ? "SSL_CERT_FILE" : "--cacert") + ") do not vouch for it"))
        << last;
    EXPECT_FALSE(contains(last, "trust its CA with --cacert")) << last;
  }
  EXPECT_FALSE(contains(read_file(https.sandbox.output_path()), "POST"));
}

TEST(Tls, ACaBundleThatCannotBeReadIsAUsageError) {
  TempDir dir;
  std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(5));
  HttpsSandbox https(dir.path());
  struct Case {
    std::vector<std::string> environment;
    std::vector<std::string> extra_args;
    std::string named;
  };
  write_file(dir.file("empty.pem"), "");
  for (const Case& c : std::vector<Case>{
           {{}, {"--cacert", dir.file("missing.pem")}, "--cacert"},
           {{}, {"--cacert", dir.path()}, "--cacert"},
           {{"SSL_CERT_FILE=" + dir.file("missing.pem")}, {}, "SSL_CERT_FILE"},
       }) {
    ProcessResult r = run_over_https(https, csv, c.environment, c.extra_args);
    EXPECT_EQ(r.status, 2) << c.named << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(lines_of(r.err).back(), "cannot read the CA bundle")) << r.err;
    EXPECT_TRUE(contains(lines_of(r.err).back(), c.named)) << r.err;
  }
  // Files that can be read but are no bundle of CA certificates.
  struct Misfit {
    std::string file;
    std::string message;  // the whole last line
  };
  for (const Misfit& m : std::vector<Misfit>{
           {csv, "is not a PEM file of CA certificates."},
           {dir.file("empty.pem"), "is not a PEM file of CA certificates."},
           {https.files.server_key, "holds no certificate."},
       }) {
    for (bool by_variable : {false, true}) {
      ProcessResult r = by_variable ? run_over_https(https, csv, {"CURL_CA_BUNDLE=" + m.file}, {})
                                    : run_over_https(https, csv, {}, {"--cacert", m.file});
      EXPECT_EQ(r.status, 2) << m.file << "\n" << r.out << r.err;
      EXPECT_EQ(lines_of(r.err).back(), "Usage error: the CA bundle \"" + m.file + "\" given by " +
                                            (by_variable ? "CURL_CA_BUNDLE" : "--cacert") + " " + m.message)
          << r.err;
    }
  }
  EXPECT_FALSE(contains(read_file(https.sandbox.output_path()), "POST"));
}

// TLS to a plain-HTTP port and plain HTTP to a TLS port: said as such, at
// once, without retrying.
TEST(Tls, TheWrongProtocolForThePortIsNamedAndNotRetried) {
  TempDir dir;
  std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(5));
  HttpsSandbox https(dir.path());
  TempDir plain_dir;
  Sandbox plain(plain_dir.path());
  const std::string tls_port = "127.0.0.1:" + std::to_string(https.sandbox.port());
  const std::string plain_port = "127.0.0.1:" + std::to_string(plain.port());
  struct Case {
    std::string server;
    std::string last_line;
  };
  for (const Case& c : std::vector<Case>{
           {"https://" + plain_port, "Login failed: the service at " + plain_port +
                                         " does not speak TLS there; nothing was sent to https://" + plain_port +
                                         "/api/v2/auth/login/."},
           {"http://" + tls_port, "Login failed: the service at " + tls_port +
                                      " speaks TLS there, not plain HTTP; give --server https://" + tls_port + "."},
       }) {
    ProcessResult r = run_lodestow_in({}, {"--csv", csv, "--server", c.server, "--user", sandbox_email, "--password",
                                           sandbox_password, "--cacert", https.files.ca_cert});
    EXPECT_EQ(r.status, 3) << c.server << "\n" << r.out << r.err;
    EXPECT_EQ(lines_of(r.err).back(), c.last_line) << r.err;
    EXPECT_FALSE(contains(r.err, "retrying")) << c.server << ": " << r.err;
  }
  EXPECT_TRUE(plain.batches().empty());
  EXPECT_TRUE(https.sandbox.batches().empty());
}

// --verbose names the CA certificates an HTTPS run trusts and where that
// choice came from.
TEST(Tls, VerboseNamesTheTrustedCaAndItsSource) {
  TempDir dir;
  std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(5));
  HttpsSandbox https(dir.path());
  struct Case {
    std::vector<std::string> environment;
    std::vector<std::string> extra_args;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {{}, {"--cacert", https.files.ca_cert}, "Trusting the CA certificates in " + https.files.ca_cert + " (given by --cacert)"},
           {{"CURL_CA_BUNDLE=" + https.files.ca_cert}, {}, "Trusting the CA certificates in " + https.files.ca_cert + " (given by CURL_CA_BUNDLE)"},
           {{"SSL_CERT_FILE=" + https.files.ca_cert}, {}, "Trusting the CA certificates in " + https.files.ca_cert + " (given by SSL_CERT_FILE)"},
       }) {
    std::vector<std::string> more = {"--verbose", "--restart"};
    more.insert(more.end(), c.extra_args.begin(), c.extra_args.end());
    ProcessResult r = run_over_https(https, csv, c.environment, more);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(without_times(r.out + r.err), "\n" + c.line + "\n")) << c.line << "\n" << r.out << r.err;
  }
  // The system's store, over HTTPS only (which refuses the throw-away CA);
  // plain HTTP checks no certificate, and a dry run talks to no service.
  ProcessResult system = run_lodestow_in({}, {"--csv", csv, "--server", https.sandbox.url(), "--token",
                                              sandbox_token, "--verbose", "--restart"});
  EXPECT_EQ(system.status, 3) << system.out << system.err;
  EXPECT_TRUE(contains(system.out, " Trusting the system's CA certificates\n")) << system.out;
  TempDir plain_dir;
  Sandbox plain(plain_dir.path());
  for (const std::string& server : {plain.url(), https.sandbox.url()}) {
    std::vector<std::string> args = {"--csv", csv, "--server", server, "--token", sandbox_token, "--verbose",
                                     "--restart"};
    if (server == https.sandbox.url()) args.push_back("--dry-run");
    ProcessResult r = run_lodestow_in({}, args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(contains(r.out + r.err, "Trusting")) << r.out;
  }
}

TEST(Tls, HttpsKeepsHonouringTheProxyVariables) {
  TempDir dir;
  std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(5));
  HttpsSandbox https(dir.path());
  RefusingProxy proxy;
  ProcessResult r = run_lodestow_in({"https_proxy=" + proxy.url()},
                                    {"--csv", csv, "--server", https.sandbox.url(), "--cacert",
                                     https.files.ca_cert, "--user", sandbox_email, "--password", sandbox_password});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  auto requests = proxy.request_lines();
  ASSERT_FALSE(requests.empty()) << r.err;
  EXPECT_EQ(requests.front(), "CONNECT 127.0.0.1:" + std::to_string(https.sandbox.port()) + " HTTP/1.1");
  EXPECT_FALSE(contains(read_file(https.sandbox.output_path()), "POST"));
}

}  // namespace
}  // namespace lodestow::testing
