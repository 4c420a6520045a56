// The Idempotency-Key covers the whole request body: a corrected batch is a
// new request, a repeated one is not, and a key reused with another body is
// refused by the sandbox; a key still being worked on is answered 409, and
// the batch is sent again after a wait.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <set>
#include <thread>

#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

TEST(Idempotency, ACorrectedFileSentAgainAfterDeleteArrives) {
  TempDir dir;
  std::string csv = dir.file("data.csv");
  const std::string original = make_csv(2500);
  write_file(csv, original);
  Sandbox sandbox(dir.path());
  std::vector<std::string> args = {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token};
  ASSERT_EQ(run_lodestow(args).status, 0);

  // One value of the second batch is corrected; the first and third batches stay as they were.
  std::string corrected = original;
  const std::string row = "K0000001500,L-45,";
  auto at = corrected.find(row);
  ASSERT_NE(at, std::string::npos);
  corrected.replace(at, row.size(), "K0000001500,L-CORRECTED,");
  write_file(csv, corrected);
  ProcessResult again = run_lodestow(args, "d\n");
  EXPECT_EQ(again.status, 0) << again.out;

  auto batches = sandbox.batches();
  ASSERT_EQ(batches.size(), 4u) << "three batches, then only the corrected one again";
  EXPECT_EQ(batches[3]["items"][500]["extended_id"], "K0000001500");
  EXPECT_EQ(batches[3]["items"][500]["batch"], "L-CORRECTED");
  EXPECT_EQ(sandbox.repeats().size(), 2u) << "the unchanged batches repeat their keys";
}

TEST(Idempotency, TheSandboxRefusesAKeyReusedWithAnotherBody) {
  TempDir dir;
  Sandbox sandbox(dir.path());
  httplib::Client client("127.0.0.1", sandbox.port());
  const httplib::Headers headers = {{"Authorization", std::string("UAT ") + sandbox_token},
                                    {"Idempotency-Key", "key-1"}};
  const std::string path = "/api/v2/scm/upload/";
  const std::string body = R"({"data_key": "extended_id", "items": [{"extended_id": "K0000000001"}]})";
  const std::string other = R"({"data_key": "extended_id", "items": [{"extended_id": "K0000000002"}]})";
  struct Step {
    std::string body;
    int status;
  };
  for (const Step& step : std::vector<Step>{{body, 200}, {body, 200}, {other, 422}, {body, 200}}) {
    auto answer = client.Post(path, headers, step.body, "application/json");
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, step.status) << step.body << "\n" << answer->body;
  }
  EXPECT_EQ(sandbox.batches().size(), 1u);
  EXPECT_EQ(sandbox.repeats().size(), 2u);
}

TEST(Idempotency, TheSandboxAnswers409WhileItStillWorksOnTheSameKey) {
  TempDir dir;
  Sandbox sandbox(dir.path(), {"--fault", "key=K0000000001:delay:1500"});
  const httplib::Headers headers = {{"Authorization", std::string("UAT ") + sandbox_token},
                                    {"Idempotency-Key", "key-held"}};
  const std::string path = "/api/v2/scm/upload/";
  const std::string body = R"({"data_key": "extended_id", "items": [{"extended_id": "K0000000001"}]})";
  int first_status = 0;
  std::thread first([&] {
    httplib::Client client("127.0.0.1", sandbox.port());
    auto answer = client.Post(path, headers, body, "application/json");
    if (answer) first_status = answer->status;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  httplib::Client client("127.0.0.1", sandbox.port());
  auto held = client.Post(path, headers, body, "application/json");
  first.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 409) << held->body;
  EXPECT_EQ(first_status, 200);
  EXPECT_EQ(sandbox.stats()["refused_in_progress"].get<int>(), 1);
  EXPECT_EQ(sandbox.batches().size(), 1u);
}

TEST(Idempotency, AResumedRunWaitsWhileTheServiceStillAppliesTheKilledRunsBatch) {
  TempDir dir;
  const std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(2500));
  // The first batch is held long enough for the run to be killed and resumed meanwhile.
  Sandbox sandbox(dir.path(), {"--fault", "key=K0000000000:delay:4000"});
  const std::vector<std::string> args = {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token};
  {
    std::vector<std::string> killed = args;
    killed.insert(killed.begin(), lodestow_binary());
    BackgroundProcess client(killed, dir.file("killed-output.txt"));
    for (int i = 0; i < 500 && !file_exists(csv + ".log"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    kill(client.pid(), SIGKILL);
    client.wait();
  }
  ProcessResult resumed = run_lodestow(args, "r\n", false);
  ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_NE(resumed.err.find("Upload of batch 1 (rows 1-1000): HTTP 409; retrying in "), std::string::npos)
      << resumed.err;
  EXPECT_GE(sandbox.stats()["refused_in_progress"].get<int>(), 1);
  const auto keys = sandbox.received_keys();
  EXPECT_EQ(keys.size(), 2500u) << "the held batch was applied once, by the killed run's request";
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 2500u);
  EXPECT_EQ(sandbox.repeats().size(), 1u);
  EXPECT_NE(resumed.out.find("2500 Items uploaded for processing.\n2500 Codes affected by this upload.\n" +
                             std::string(71, '~') +
                             "\n1 batch was already applied by the service; it did not apply it again.\n"),
            std::string::npos)
      << resumed.out;
}

// After "d" on an unchanged file the service answers every batch from its
// store: the summary still counts what this run sent and what the answers
// said, and one line says the batches were not applied again.
TEST(Idempotency, BatchesTheServiceHadAppliedBeforeAreToldAfterTheSummary) {
  TempDir dir;
  std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(2500));
  Sandbox sandbox(dir.path());
  const std::vector<std::string> args = {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token};
  ProcessResult first = run_lodestow(args);
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(first.out.find("already applied"), std::string::npos) << first.out;

  ProcessResult again = run_lodestow(args, "d\n");
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_TRUE(again.out.ends_with("2500 Items uploaded for processing.\n2500 Codes affected by this upload.\n" +
                                  std::string(71, '~') +
                                  "\n3 batches were already applied by the service; it did not apply them again.\n"))
      << again.out;

  std::vector<std::string> json_args = args;
  json_args.insert(json_args.end(), {"--restart", "--json"});
  ProcessResult json = run_lodestow(json_args, {}, false);
  ASSERT_EQ(json.status, 0) << json.err;
  const auto summary = nlohmann::json::parse(json.out);
  EXPECT_EQ(summary["batches_repeated"], 3);
  EXPECT_EQ(summary["batches_posted"], 3);
  EXPECT_EQ(summary["rows_uploaded"], 2500);
  EXPECT_NE(json.err.find("3 batches were already applied by the service"), std::string::npos) << json.err;
  EXPECT_EQ(sandbox.batches().size(), 3u);
}

}  // namespace
}  // namespace lodestow::testing
