// The real binary behind front servers: a real nginx (a reverse proxy over
// TLS, HTTP/2 offered) in front of the sandbox, and a small front of the
// test support that closes kept-alive connections as they are reused.
// Early answers (413, rate and connection limits), closed kept-alive
// connections, gateway time-outs, error pages, a plain request to a TLS
// port and a redirect.
#include <gtest/gtest.h>

#include <set>

#include "e2e/e2e_util.h"
#include "support/idle_closing_front.h"
#include "support/nginx_front.h"
#include "support/sandbox.h"
#include "support/test_certificates.h"

namespace lodestow::testing {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

#define SKIP_WITHOUT_NGINX() \
  if (NginxFront::binary().empty()) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh installs it)"

// nginx over TLS with HTTP/2 offered, passing every request on to the sandbox.
struct TlsFront {
  TlsFront(const TempDir& dir, const Sandbox& sandbox, const std::string& server_directives,
           const std::string& http_directives = {})
      : files(make_certificates(dir.path(), "IP:127.0.0.1")),
        nginx(dir.path(), NginxSettings{files.server_cert, files.server_key, true, http_directives,
                                        server_directives + "\nlocation / { proxy_pass " +
                                            NginxFront::upstream(sandbox.port()) + "; }"}) {}
  CertificateFiles files;
  NginxFront nginx;
};

// Each row once: as many applied as the file has, none twice.
void expect_every_row_once(const Sandbox& sandbox, std::size_t rows, const std::string& name) {
  const auto keys = sandbox.received_keys();
  EXPECT_EQ(keys.size(), rows) << name;
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), rows) << name;
}

TEST(FrontServer, AnswersBeforeTheBodyOverHttp2AreActedOnByTheirStatus) {
  SKIP_WITHOUT_NGINX();
  struct Case {
    std::string name;
    std::string server_directives;
  };
  const std::string zones =
      "limit_req_zone $binary_remote_addr zone=rate:1m rate=20r/s;\n"
      "limit_conn_zone $binary_remote_addr zone=conn:1m;";
  for (const Case& c : std::vector<Case>{
           // A body over the limit is answered 413 at once: the batch is split in halves.
           {"413", "client_max_body_size 16k;"},
           {"limit_req 503", "limit_req zone=rate burst=2 nodelay;"},
           {"limit_req 429", "limit_req zone=rate burst=2 nodelay; limit_req_status 429;"},
           // nginx holds requests beyond the rate back, then passes them on.
           {"limit_req holding back", "limit_req zone=rate burst=100;"},
           // Over HTTP/2 each stream counts as a connection.
           {"limit_conn", "limit_conn conn 2;"},
       }) {
    TempDir dir;
    const std::size_t rows = 12000;
    const std::string csv = dir.file("data.csv");
    write_file(csv, make_csv(rows));
    Sandbox sandbox(dir.path(), {"--delay-ms", "30"});
    TlsFront front(dir, sandbox, c.server_directives, zones);
    ProcessResult r = run_lodestow_in({}, {"--csv", csv, "--server", front.nginx.url(), "--cacert", front.files.ca_cert,
                                           "--token", sandbox_token, "--parallel", "4", "--json"});
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err << front.nginx.error_log();
    expect_every_row_once(sandbox, rows, c.name);
    EXPECT_FALSE(contains(r.err, "HTTP/2")) << c.name << ": " << r.err;
    // HTTP/2 is offered but not taken: over it, libcurl loses such answers
    // and spins while nginx holds a request back.
    const std::string requests = front.nginx.access_log();
    EXPECT_TRUE(contains(requests, "\"POST /api/v2/scm/upload/ HTTP/1.1\" 200")) << c.name << requests;
    EXPECT_FALSE(contains(requests, "HTTP/2.0")) << c.name;
  }
}

TEST(FrontServer, WaitsAsLongAsTheKeepAliveTimeOutComplete) {
  SKIP_WITHOUT_NGINX();
  for (const std::string parallel : {"1", "4"}) {
    TempDir dir;
    const std::size_t rows = 8000;
    const std::string csv = dir.file("data.csv");
    write_file(csv, make_csv(rows));
    Sandbox sandbox(dir.path());
    // Four uploads a second: the throttle waits about half a second, as
    // long as nginx keeps an idle connection.
    TlsFront front(dir, sandbox, "keepalive_timeout 500ms; limit_req zone=rate nodelay;",
                   "limit_req_zone $binary_remote_addr zone=rate:1m rate=4r/s;");
    ProcessResult r = run_lodestow_in({}, {"--csv", csv, "--server", front.nginx.url(), "--cacert", front.files.ca_cert,
                                           "--token", sandbox_token, "--parallel", parallel});
    EXPECT_EQ(r.status, 0) << parallel << "\n" << r.out << r.err << front.nginx.error_log();
    expect_every_row_once(sandbox, rows, "--parallel " + parallel);
  }
}

// The front resets every kept-alive connection as its next request comes,
// before the service saw any of it: each is sent again at once on a new
// connection, not counted as a retry and not announced. Ten batches: the
// HTTP library's own resends of such requests run out after five a run.
TEST(FrontServer, AKeptAliveConnectionClosedBeforeAnyAnswerIsSentAgainAtOnce) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  for (const Case& c : std::vector<Case>{
           {"one at a time, after a login", {"--user", sandbox_email, "--password", sandbox_password}},
           {"--parallel 2", {"--token", sandbox_token, "--parallel", "2"}},
       }) {
    TempDir dir;
    const std::size_t rows = 10000;
    const std::string csv = dir.file("data.csv");
    write_file(csv, make_csv(rows));
    Sandbox sandbox(dir.path());
    IdleClosingFront front(sandbox.port());
    std::vector<std::string> args = {"--csv", csv, "--server", front.url(), "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = run_lodestow_in({}, args);
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
    EXPECT_GE(front.closed(), 2) << c.name;
    EXPECT_FALSE(contains(r.err, "retrying")) << c.name << ": " << r.err;
    const auto keys = sandbox.received_keys("extended_id");
    EXPECT_EQ(keys.size(), rows) << c.name;
    EXPECT_EQ(sandbox.repeats().size(), 0u) << c.name << ": the closed requests never reached the service";
  }
}

// nginx's own error pages: "502 Bad Gateway" from a front whose service is
// down. Retry-After 0 keeps the four retries quick.
TEST(FrontServer, ErrorPagesAreShownByTheirTitleAndRetryLinesNameTheirBatch) {
  SKIP_WITHOUT_NGINX();
  TempDir dir;
  const std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(4000));
  const CertificateFiles files = make_certificates(dir.path(), "IP:127.0.0.1");
  NginxFront nginx(dir.path(), NginxSettings{files.server_cert, files.server_key, true, "",
                                             "add_header Retry-After 0 always;\nlocation / { proxy_pass " +
                                                 NginxFront::upstream(unused_port()) + "; }"});
  ProcessResult upload = run_lodestow_in({}, {"--csv", csv, "--server", nginx.url(), "--cacert", files.ca_cert,
                                              "--token", sandbox_token, "--parallel", "4", "--json"});
  EXPECT_EQ(upload.status, 3) << upload.out << upload.err;
  EXPECT_FALSE(contains(upload.out + upload.err, "<")) << upload.out << upload.err;
  for (int batch = 1; batch <= 4; ++batch) {
    const std::string retry = "Upload of batch " + std::to_string(batch) + " (rows " +
                              std::to_string(batch * 1000 - 999) + "-" + std::to_string(batch * 1000) +
                              "): HTTP 502: 502 Bad Gateway; retrying in 0 s (retry 1 of 4).";
    EXPECT_TRUE(contains(upload.err, retry)) << retry << "\n" << upload.err;
  }
  EXPECT_TRUE(contains(upload.out, "the service is still unavailable after 4 retries (HTTP 502: 502 Bad Gateway)"))
      << upload.out;

  ProcessResult login = run_lodestow_in({}, {"--csv", csv, "--server", nginx.url(), "--cacert", files.ca_cert,
                                             "--user", sandbox_email, "--password", sandbox_password});
  EXPECT_EQ(login.status, 3) << login.out << login.err;
  EXPECT_EQ(lines_of(login.err).back(),
            "Login failed: the service is still unavailable after 4 retries (HTTP 502: 502 Bad Gateway).")
      << login.err;
}

// A gateway that stopped waiting had passed the batch on: the service
// applied it. The failure says so, and the next run sends it again with its
// key, so that it is not applied twice.
TEST(FrontServer, AGatewayTimeOutSaysTheBatchMayHaveBeenApplied) {
  SKIP_WITHOUT_NGINX();
  TempDir dir;
  const std::size_t rows = 1000;
  const std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(rows));
  const std::vector<std::string> memory = {"--memory", dir.file("memory.jsonl")};
  std::vector<std::string> slow = memory;
  slow.insert(slow.end(), {"--delay-ms", "1500"});
  Sandbox sandbox(dir.path(), slow);
  TlsFront front(dir, sandbox, "proxy_read_timeout 1s; add_header Retry-After 0 always;");
  ProcessResult r = run_lodestow_in({}, {"--csv", csv, "--server", front.nginx.url(), "--cacert", front.files.ca_cert,
                                         "--token", sandbox_token});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  const std::string last = lines_of(r.err).back();
  EXPECT_EQ(last,
            "Upload failed for batch 1 (rows 1-1000): a gateway stopped waiting for the service after 4 retries "
            "(HTTP 504: 504 Gateway Time-out); the service may have applied the batch: the next run sends it "
            "again with its Idempotency-Key.")
      << r.err;
  EXPECT_TRUE(contains(r.err, "Upload of batch 1 (rows 1-1000): HTTP 504: 504 Gateway Time-out; retrying in 0 s"))
      << r.err;

  sandbox.restart(memory);
  ProcessResult again = run_lodestow_in({}, {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token,
                                             "--resume"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  expect_every_row_once(sandbox, rows, "after the gateway time-out");
}

// "400 The plain HTTP request was sent to HTTPS port": the address is wrong,
// not the rows; --keep-going must not set good rows aside for it.
TEST(FrontServer, APlainRequestToATlsPortAsksForHttps) {
  SKIP_WITHOUT_NGINX();
  TempDir dir;
  const std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(2500));
  Sandbox sandbox(dir.path());
  TlsFront front(dir, sandbox, "");
  const std::string plain = "http://127.0.0.1:" + std::to_string(front.nginx.port());
  for (const std::vector<std::string>& credentials :
       {std::vector<std::string>{"--token", sandbox_token, "--keep-going"},
        std::vector<std::string>{"--user", sandbox_email, "--password", sandbox_password}}) {
    std::vector<std::string> args = {"--csv", csv, "--server", plain};
    args.insert(args.end(), credentials.begin(), credentials.end());
    ProcessResult r = run_lodestow_in({}, args);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    const std::string last = lines_of(r.err).back();
    EXPECT_TRUE(contains(last, "speaks TLS there, not plain HTTP; give --server https://127.0.0.1:" +
                                   std::to_string(front.nginx.port()) + "."))
        << r.err;
    EXPECT_FALSE(contains(r.err, "<")) << r.err;
    EXPECT_FALSE(contains(r.err, "refused")) << r.err;
    const std::string rejects = dir.file("data.rejects.csv");
    EXPECT_FALSE(file_exists(rejects) && contains(read_file(rejects), "K0")) << read_file(rejects);
  }
  EXPECT_TRUE(sandbox.received_keys().empty());
}

TEST(FrontServer, ARedirectNamesWhereItPoints) {
  SKIP_WITHOUT_NGINX();
  TempDir dir;
  const std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(10));
  NginxFront nginx(dir.path(), NginxSettings{"", "", false, "", "return 301 https://api.corvane.example$request_uri;"});
  for (const std::vector<std::string>& credentials :
       {std::vector<std::string>{"--token", sandbox_token},
        std::vector<std::string>{"--user", sandbox_email, "--password", sandbox_password}}) {
    std::vector<std::string> args = {"--csv", csv, "--server", nginx.url()};
    args.insert(args.end(), credentials.begin(), credentials.end());
    ProcessResult r = run_lodestow_in({}, args);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    const std::string last = lines_of(r.err).back();
    EXPECT_TRUE(contains(last, "HTTP 301, a redirect to https://api.corvane.example/api/v2/")) << r.err;
    EXPECT_TRUE(contains(last, "give --server the address the service has moved to")) << r.err;
    EXPECT_FALSE(contains(r.err, "<")) << r.err;
  }
}

}  // namespace
}  // namespace lodestow::testing
