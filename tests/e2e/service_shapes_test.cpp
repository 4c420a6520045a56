// The sandbox's shapes of a service, which the pace of an upload is measured
// against: a service whose few workers queue what goes beyond them (latency
// grows, nothing is refused) and serve it in arrival order, and a rate limit
// that refuses without telling when to come back, as a front server does.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_util.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

const std::string upload_path = "/api/v2/scm/upload/";
const httplib::Headers authorised = {{"Authorization", std::string("UAT ") + sandbox_token}};

std::string body_of(const std::string& key) {
  return nlohmann::json{{"data_key", "extended_id"}, {"items", {{{"extended_id", key}}}}}.dump();
}

TEST(ServiceShapes, UploadsBeyondTheWorkersQueueAndNoneIsRefused) {
  TempDir dir;
  const std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(6000));
  // 6 batches of 1000 rows at once, 2 workers holding each for 1 s: three
  // rounds, so at least 3 s however fast the machine.
  Sandbox sandbox(dir.path(), {"--workers", "2", "--work-ms", "1000"});
  const auto started = std::chrono::steady_clock::now();
  ProcessResult r = run_lodestow({"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, "--parallel", "6"});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_GE(took, std::chrono::seconds(3));
  EXPECT_EQ(r.out.find("fewer requests"), std::string::npos) << r.out;
  const auto keys = sandbox.received_keys();
  EXPECT_EQ(keys.size(), 6000u);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 6000u);
  const auto stats = sandbox.stats();
  EXPECT_EQ(stats["uploads_received"].get<int>(), 6);
  EXPECT_EQ(stats["applied_batches"].get<int>(), 6);
  for (const char* refused : {"refused_in_flight", "refused_rate", "refused_in_progress"}) {
    EXPECT_EQ(stats[refused].get<int>(), 0) << refused;
  }
  // More were taken in at once than there are workers: they waited.
  EXPECT_GT(stats["peak_in_flight"].get<int>(), 2);
  EXPECT_EQ(stats["at_workers"].get<int>(), 0);
}

// One worker: each upload is sent only once the sandbox shows it waiting (or
// done), so the arrival order is known; the record must keep it.
TEST(ServiceShapes, TheWorkersServeUploadsInArrivalOrder) {
  TempDir dir;
  Sandbox sandbox(dir.path(), {"--workers", "1", "--work-ms", "700"});
  const std::vector<std::string> keys = {"K0000000001", "K0000000002", "K0000000003", "K0000000004"};
  std::vector<int> statuses(keys.size(), 0);
  std::vector<std::thread> senders;
  // Every upload sent so far is waiting for the worker, holding it, or applied.
  const auto all_taken_in = [&](std::size_t sent) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto stats = sandbox.stats();
      if (stats["at_workers"].get<std::size_t>() + stats["applied_batches"].get<std::size_t>() == sent) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    senders.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", sandbox.port());
      client.set_read_timeout(60);
      auto answer = client.Post(upload_path, authorised, body_of(keys[i]), "application/json");
      if (answer) statuses[i] = answer->status;
    });
    if (!all_taken_in(i + 1)) {
      ADD_FAILURE() << "upload " << i + 1 << " never reached the workers: " << sandbox.stats().dump();
      break;
    }
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(statuses, std::vector<int>(keys.size(), 200));
  EXPECT_EQ(sandbox.received_keys(), keys);
}

TEST(ServiceShapes, ARateLimitAnswersWithoutRetryAfterOnlyWhenAskedTo) {
  struct Case {
    std::vector<std::string> options;
    bool retry_after;
  };
  // One upload per ten seconds: the second, sent at once, is over the rate.
  for (const Case& c : std::vector<Case>{{{"--max-rate", "0.1"}, true},
                                         {{"--max-rate", "0.1", "--no-retry-after"}, false}}) {
    TempDir dir;
    Sandbox sandbox(dir.path(), c.options);
    httplib::Client client("127.0.0.1", sandbox.port());
    auto first = client.Post(upload_path, authorised, body_of("K0000000001"), "application/json");
    auto second = client.Post(upload_path, authorised, body_of("K0000000002"), "application/json");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(second->status, 429) << second->body;
    EXPECT_EQ(second->has_header("Retry-After"), c.retry_after) << c.options.back();
    const auto stats = sandbox.stats();
    EXPECT_EQ(stats["uploads_received"].get<int>(), 2);
    EXPECT_EQ(stats["refused_rate"].get<int>(), 1);
  }
}

TEST(ServiceShapes, TheShapesOptionsAreCheckedAndListed) {
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--workers", "2"}, {"--work-ms", "50"}, {"--workers", "-1", "--work-ms", "50"},
           {"--workers", "2", "--work-ms", "soon"}, {"--no-retry-after"}}) {
    std::vector<std::string> args = {sandbox_binary()};
    args.insert(args.end(), bad.begin(), bad.end());
    ProcessRequest request;
    request.args = args;
    ProcessResult r = run_process(request);
    EXPECT_EQ(r.status, 2) << bad.front() << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_TRUE(r.err.starts_with("lodestow-sandbox: ")) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  ProcessRequest help_request;
  help_request.args = {sandbox_binary(), "--help"};
  ProcessResult help = run_process(help_request);
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--workers", "--work-ms", "--no-retry-after"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace lodestow::testing
