#include <gtest/gtest.h>

#include <set>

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

TEST(ServiceFaults, NoServiceListeningIsRetriedThenFails) {
  TempDir dir;
  std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(3));
  std::string server = "http://127.0.0.1:" + std::to_string(unused_port());
  ProcessResult r = run_lodestow({"--csv", csv, "--server", server, "--token", sandbox_token}, {}, false);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(count_of(r.err, "retrying in"), 4u) << r.err;
  EXPECT_NE(lines_of(r.err).back().find("Upload failed for batch 1 (rows 1-3) after 4 retries"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(csv + ".log"), "{\"posted_keys\": []}");
}

}  // namespace
}  // namespace lodestow::testing
