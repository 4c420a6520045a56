#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "e2e/e2e_util.h"
#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

struct FaultCase {
  std::string fault;   // sandbox --fault at batch 2
  int status;          // exit status of the faulty run
  std::string message; // part of its one failure line
  std::size_t retries; // retry notices shown
};

TEST(ServiceFaults, EachFaultEndsOrRecoversAndAResumeCompletesTheUpload) {
  for (const FaultCase& c : std::vector<FaultCase>{
           {"2:status:400", 3,
            "Upload failed for batch 2 (rows 1001-2000): HTTP 400: {\"detail\":\"Injected failure 400\"}.", 0},
           {"2:status:401", 3, "Upload failed for batch 2 (rows 1001-2000): authentication was refused (HTTP 401", 0},
           {"2:status:403", 3, "Upload failed for batch 2 (rows 1001-2000): authentication was refused (HTTP 403", 0},
           {"2:status:500", 3, "Upload failed for batch 2 (rows 1001-2000): HTTP 500", 0},
           {"2:status:502", 3,
            "Upload failed for batch 2 (rows 1001-2000): the service is still unavailable after 4 retries (HTTP 502",
            4},
           {"2:html", 3, "the answer is not a JSON object", 0},
           {"2:drop", 3, "not retried: the request may have reached the service", 0},
           {"2:busy:3", 0, "", 3},
           {"2:throttle:2", 0, "", 2},
       }) {
    TempDir dir;
    std::string csv = dir.file("data.csv");
    write_file(csv, make_csv(2500));
    std::vector<std::string> fault_args = {"--fault", c.fault};
    Sandbox sandbox(dir.path(), fault_args);
    std::vector<std::string> args = {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token};
    ProcessResult r = run_lodestow(args, {}, false);
    EXPECT_EQ(r.status, c.status) << c.fault << "\n" << r.out << r.err;
    EXPECT_EQ(count_of(r.err, "retrying in"), c.retries) << c.fault << r.err;
    if (c.status != 0) {
      auto error_lines = lines_of(r.err);
      // A batch refused for its content says once how the run could have gone on.
      const std::string keep_going = "--keep-going sets refused rows aside in a file and goes on with the rest.";
      const bool refused = c.fault == "2:status:400";
      EXPECT_EQ(count_of(r.err, keep_going), refused ? 1u : 0u) << c.fault << r.err;
      if (refused && !error_lines.empty() && error_lines.back() == keep_going) error_lines.pop_back();
      // A refused credential: a line that names where it came from and what to do.
      const bool credential_refused = c.fault == "2:status:401" || c.fault == "2:status:403";
      if (credential_refused) {
        ASSERT_FALSE(error_lines.empty()) << c.fault;
        EXPECT_EQ(error_lines.back(),
                  "The token from --token was refused: a new token is needed (ask the service's administrator for "
                  "one, then put it in its place).")
            << c.fault;
        error_lines.pop_back();
      }
      ASSERT_FALSE(error_lines.empty()) << c.fault;
      EXPECT_NE(error_lines.back().find(c.message), std::string::npos) << c.fault << ": " << error_lines.back();
      std::string log = read_file(csv + ".log");
      EXPECT_NE(log.find("\"K0000000999\"]}"), std::string::npos) << c.fault << " keeps the first batch";
      EXPECT_EQ(log.find("K0000001000"), std::string::npos) << c.fault << " records no failed batch";
      sandbox.restart();
      ProcessResult resumed =
          run_lodestow({"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token}, "r\n");
      EXPECT_EQ(resumed.status, 0) << c.fault << resumed.out;
    }
    auto keys = sandbox.received_keys();
    EXPECT_EQ(keys.size(), 2500u) << c.fault;
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 2500u) << c.fault;
  }
}

// A service that cannot be reached: the line says nothing was lost and that
// the next run resumes. Under --quiet the retries are not shown one by one
// but told with the failure, and --json counts them.
TEST(ServiceFaults, NoServiceListeningIsRetriedThenFails) {
  TempDir dir;
  std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(3));
  std::string server = "http://127.0.0.1:" + std::to_string(unused_port());
  const std::string failure =
      " the service could not be reached; nothing was lost, and the next run resumes from the progress log (";
  ProcessResult r = run_lodestow({"--csv", csv, "--server", server, "--token", sandbox_token}, {}, false);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(count_of(r.err, "retrying in"), 4u) << r.err;
  EXPECT_NE(lines_of(r.err).back().find("Upload failed for batch 1 (rows 1-3) after 4 retries:" + failure),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(csv + ".log"), "{\"posted_keys\": []}");

  ProcessResult quiet =
      run_lodestow({"--csv", csv, "--server", server, "--token", sandbox_token, "--resume", "-q", "--json"}, {}, false);
  EXPECT_EQ(quiet.status, 3);
  const std::vector<std::string> lines = lines_of(quiet.err);
  ASSERT_EQ(lines.size(), 1u) << quiet.err;
  EXPECT_TRUE(lines[0].starts_with("Upload failed for batch 1 (rows 1-3) after 4 retries over 1")) << lines[0];
  EXPECT_NE(lines[0].find(" s:" + failure), std::string::npos) << lines[0];
  const auto summary = nlohmann::json::parse(quiet.out);
  EXPECT_EQ(summary["retries"], 4) << summary;
  EXPECT_EQ(summary["throttled"], 0) << summary;
  EXPECT_EQ(summary["failure"]["message"], lines[0]) << summary;
}

// A restart of the service that takes longer than the retries' 15 s: with
// --retry-for the run waits it out (tries at 0, 1, 3, 7, 15, 31 and 63 s)
// and completes.
TEST(ServiceFaults, ARetryWindowRidesOutAnOutage) {
  TempDir dir;
  std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(2500));
  const int port = unused_port();
  Sandbox sandbox(dir.path(), Sandbox::NotStarted{});
  BackgroundProcess client({lodestow_binary(), "--csv", csv, "--server", "http://127.0.0.1:" + std::to_string(port),
                            "--token", sandbox_token, "--retry-for", "2m", "--json"},
                           dir.file("out.txt"));
  std::this_thread::sleep_for(std::chrono::seconds(40));
  sandbox.start_on(port);
  EXPECT_EQ(client.wait(), 0) << read_file(dir.file("out.txt"));
  const std::string out = read_file(dir.file("out.txt"));
  const std::string json_line = lines_of(out).back();
  const auto summary = nlohmann::json::parse(json_line);
  EXPECT_EQ(summary["status"], "completed") << json_line;
  EXPECT_GE(summary["retries"].get<int>(), 5) << json_line;
  EXPECT_NE(out.find("retrying in 16 s (retry 5, for up to 2 minutes)."), std::string::npos) << out;
  EXPECT_EQ(sandbox.received_keys().size(), 2500u);
}

}  // namespace
}  // namespace lodestow::testing
