// What the client refuses to send or to believe: hostile tokens, proxies for
// plain HTTP, oversized answers, secrets in failure lines, Expect headers.
#include <gtest/gtest.h>

#include <set>

#include "e2e/e2e_util.h"
#include "support/refusing_proxy.h"
#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

constexpr const char* upload_path = "/api/v2/scm/upload/";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string last_line(const std::string& text) {
  auto lines = lines_of(text);
  return lines.empty() ? std::string() : lines.back();
}

TEST(SafetyService, TokensThatCouldAddHeaderLinesAreNeverSent) {
  struct Case {
    std::string name;
    std::string login_token;  // handed out by the service at login; empty: --token is given instead
    std::string given_token;
    int status;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"CRLF in the login answer", "tok\r\nX-Injected: evil", "", 3,
            "Login failed: the service gave a token with characters other than visible ASCII"},
           {"LF in the login answer", "tok\nX-Injected: evil", "", 3, "Login failed: the service gave a token"},
           {"a space in the login answer", "tok en", "", 3, "Login failed: the service gave a token"},
           {"non-ASCII in the login answer", "t\xc3\xb6k", "", 3, "Login failed: the service gave a token"},
           {"CRLF in --token", "", "tok\r\nX-Injected: evil", 2, "token"},
       }) {
    TempDir dir;
    std::string csv = dir.file("data.csv");
    write_file(csv, make_csv(5));
    std::vector<std::string> sandbox_args;
    if (!c.login_token.empty()) sandbox_args = {"--login-token", c.login_token};
    Sandbox sandbox(dir.path(), sandbox_args);
    std::vector<std::string> args = {"--csv", csv, "--server", sandbox.url()};
    if (c.given_token.empty()) {
      args.insert(args.end(), {"--user", sandbox_email, "--password", sandbox_password});
    } else {
      args.insert(args.end(), {"--token", c.given_token});
    }
    ProcessResult r = run_lodestow_in({}, args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(last_line(r.err), c.message)) << c.name << ": " << r.err;
    EXPECT_FALSE(contains(r.out + r.err, "X-Injected")) << c.name;
    EXPECT_FALSE(contains(read_file(sandbox.output_path()), upload_path)) << c.name << ": an upload was sent";
    EXPECT_TRUE(sandbox.batches().empty()) << c.name;
  }
}

TEST(SafetyService, PlainHttpToLoopbackNeverGoesThroughAProxy) {
  for (const std::string variable : {"http_proxy", "ALL_PROXY", "all_proxy"}) {
    TempDir dir;
    std::string csv = dir.file("data.csv");
    write_file(csv, make_csv(1500));
    Sandbox sandbox(dir.path());
    RefusingProxy proxy;
    ProcessResult r = run_lodestow_in({variable + "=" + proxy.url()},
                                      {"--csv", csv, "--server", sandbox.url(), "--user", sandbox_email,
                                       "--password", sandbox_password});
    EXPECT_EQ(r.status, 0) << variable << "\n" << r.out << r.err;
    EXPECT_TRUE(proxy.request_lines().empty()) << variable << ": " << proxy.request_lines().front();
    EXPECT_EQ(sandbox.received_keys().size(), 1500u) << variable;
  }
}

TEST(SafetyService, AnAnswerLargerThanOneMebibyteFailsThatBatch) {
  // The second batch is answered with a 2 MiB JSON object, a success in every
  // way but its size: announced by Content-Length, or only found by reading.
  for (const std::string fault : {"2:huge", "2:huge-stream"}) {
    TempDir dir;
    std::string csv = dir.file("data.csv");
    write_file(csv, make_csv(2500));
    Sandbox sandbox(dir.path(), {"--fault", fault});
    std::vector<std::string> args = {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token};
    ProcessResult r = run_lodestow_in({}, args);
    EXPECT_EQ(r.status, 3) << fault << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(last_line(r.err), "Upload failed for batch 2 (rows 1001-2000): answer too large")) << fault << ": " << r.err;
    EXPECT_FALSE(contains(r.err, "retrying")) << fault << ": " << r.err;
    std::string log = read_file(csv + ".log");
    EXPECT_TRUE(contains(log, "\"K0000000999\"]}")) << fault << ": the first batch is recorded";
    EXPECT_FALSE(contains(log, "K0000001000")) << fault << ": the batch with the oversized answer is not";

    sandbox.restart();
    args[3] = sandbox.url();
    ProcessResult resumed = run_lodestow_in({}, args, "r\n");
    EXPECT_EQ(resumed.status, 0) << fault << "\n" << resumed.out << resumed.err;
    auto keys = sandbox.received_keys();
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 2500u) << fault;
  }
}

TEST(SafetyService, OnlyTheServicesAnswerIsRedactedNeverTheProgramsOwnWords) {
  TempDir dir;
  std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(3));
  // The refused token "on" occurs in the program's own "authentication" and
  // in the service's "Authentication": only the latter is the service's text.
  Sandbox sandbox(dir.path());
  ProcessResult r = run_lodestow_in({}, {"--csv", csv, "--server", sandbox.url(), "--token", "on"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  // The failure line, then the line that says where the refused token came from.
  const std::vector<std::string> lines = lines_of(r.err);
  ASSERT_GE(lines.size(), 2u) << r.err;
  const std::string& failure = lines[lines.size() - 2];
  EXPECT_EQ(failure.rfind("Upload failed for batch 1 (rows 1-3): authentication was refused (HTTP 401: ", 0), 0u) << r.err;
  EXPECT_FALSE(contains(failure, "Authentication")) << r.err;
  EXPECT_EQ(lines.back().rfind("The token from --token was refused", 0), 0u) << r.err;
}

TEST(SafetyService, LargeBatchesAreSentWithoutAnExpectHeader) {
  TempDir dir;
  std::string csv = dir.file("data.csv");
  std::string text = "extended_id,note\n";
  for (int i = 0; i < 1200; ++i) text += "K" + std::to_string(1000000000 + i) + "," + std::string(1500, 'n') + "\n";
  write_file(csv, text);  // one batch of about 1.8 MB
  Sandbox sandbox(dir.path());
  ProcessResult r = run_lodestow_in({}, {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(sandbox.received_keys().size(), 1200u);
  std::string requests = read_file(sandbox.output_path());
  EXPECT_TRUE(contains(requests, upload_path));
  EXPECT_FALSE(contains(requests, "[Expect:")) << requests;
}

}  // namespace
}  // namespace lodestow::testing
