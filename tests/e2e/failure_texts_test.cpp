// Failures say what they tried: a 404 and every failure without an answer
// name the address, since the transport's words name a host at most.
#include <gtest/gtest.h>

#include "e2e/e2e_util.h"
#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

TEST(FailureTexts, ANotFoundAndATransportFailureNameTheAddressTried) {
  TempDir dir;
  Sandbox sandbox(dir.path(), {"--fault", "1:drop"});
  const std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(3));
  const std::string closed = "http://127.0.0.1:" + std::to_string(unused_port());
  struct Case {
    std::string server;
    std::vector<std::string> credentials;
    std::string in_last_line;
  };
  for (const Case& c : std::vector<Case>{
           // A base address with a path the service does not have.
           {sandbox.url() + "/v9", {"--token", sandbox_token},
            "Upload failed for batch 1 (rows 1-3): HTTP 404 at " + sandbox.url() + "/v9/api/v2/scm/upload/"},
           {sandbox.url() + "/v9", {"--user", sandbox_email, "--password", sandbox_password},
            "(HTTP 404 at " + sandbox.url() + "/v9/api/v2/auth/login/"},
           // Nothing listening: retried, then named.
           {closed, {"--token", sandbox_token}, "; tried " + closed + "/api/v2/scm/upload/)."},
           // Dropped after sending: not retried, named.
           {sandbox.url(), {"--token", sandbox_token},
            "; tried " + sandbox.url() + "/api/v2/scm/upload/ (not retried: the request may have reached the service)."},
       }) {
    std::vector<std::string> args = {"--csv", csv, "--server", c.server, "--restart"};
    args.insert(args.end(), c.credentials.begin(), c.credentials.end());
    ProcessResult r = run_lodestow(args, {}, false);
    EXPECT_EQ(r.status, 3) << c.server << r.err;
    const auto lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty()) << c.server;
    EXPECT_NE(lines.back().find(c.in_last_line), std::string::npos) << c.server << "\n" << lines.back();
  }
}

}  // namespace
}  // namespace lodestow::testing
