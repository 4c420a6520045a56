// The Idempotency-Key names one send: a value that changed, even back to an
// earlier one, and every row after "d", are new sends the service applies;
// a batch resumed after a kill, and a log that could not be read on an
// unchanged file, repeat earlier keys and are answered from the service's
// store. A key reused with another body is refused by the sandbox; a key
// still being worked on is answered 409, and the batch is sent again after
// a wait.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

// What the service holds for each key: the value of `batch` in the last
// batch it applied with that key.
std::map<std::string, std::string> held_by_service(const Sandbox& sandbox) {
  std::map<std::string, std::string> held;
  for (const auto& batch : sandbox.batches()) {
    for (const auto& item : batch["items"]) held[item["extended_id"].get<std::string>()] = item["batch"];
  }
  return held;
}

// The file's rows, with row `row`'s batch value replaced.
std::string with_value(std::size_t rows, std::size_t row, const std::string& value) {
  std::string csv = make_csv(rows);
  char key[32];
  std::snprintf(key, sizeof key, "K%010zu,", row);
  const auto at = csv.find(key);
  const auto end = csv.find(',', at + std::strlen(key));
  return csv.replace(at + std::strlen(key), end - at - std::strlen(key), value);
}

// A nightly job: one row's value goes A, B, A, B. On the fourth night its
// batch is byte for byte the second night's, and still a new send.
TEST(Idempotency, AValueThatGoesBackAndForthReachesTheServiceEveryNight) {
  TempDir dir;
  const std::string csv = dir.file("data.csv");
  Sandbox sandbox(dir.path());
  const std::vector<std::string> args = {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token,
                                         "--resume"};
  int night = 0;
  for (const std::string value : {"A", "B", "A", "B"}) {
    ++night;
    write_file(csv, with_value(5, 1, value));
    ProcessResult run = run_lodestow(args, {}, false);
    ASSERT_EQ(run.status, 0) << night << run.out << run.err;
    EXPECT_EQ(run.out.find("already applied"), std::string::npos) << night << run.out;
    EXPECT_EQ(held_by_service(sandbox)["K0000000001"], value) << "night " << night;
  }
  EXPECT_EQ(sandbox.batches().size(), 4u) << "the whole file, then the changed row alone each night";
  EXPECT_TRUE(sandbox.repeats().empty());
}

// Upload v1, resume with v2, then v1 again from the start ("d"): every row
// of the last run is a new send, so the service ends holding v1.
TEST(Idempotency, EveryRowAfterDeleteIsANewSend) {
  TempDir dir;
  const std::string csv = dir.file("data.csv");
  const std::string v1 = make_csv(2500);
  std::string v2 = v1;
  for (const std::string row : {"K0000000010,L-10,", "K0000001500,L-45,"}) {
    const auto at = v2.find(row);
    ASSERT_NE(at, std::string::npos);
    v2.replace(at, row.size(), row.substr(0, 12) + "L-CHANGED,");
  }
  Sandbox sandbox(dir.path());
  const std::vector<std::string> args = {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token};
  write_file(csv, v1);
  ASSERT_EQ(run_lodestow(args).status, 0);
  write_file(csv, v2);
  ProcessResult changed = run_lodestow(args, "r\n");
  ASSERT_EQ(changed.status, 0) << changed.out;
  EXPECT_NE(changed.out.find("2 rows changed since they were posted; they are sent again."), std::string::npos)
      << changed.out;
  EXPECT_EQ(held_by_service(sandbox)["K0000001500"], "L-CHANGED");

  write_file(csv, v1);
  ProcessResult restored = run_lodestow(args, "d\n");
  ASSERT_EQ(restored.status, 0) << restored.out;
  EXPECT_EQ(restored.out.find("already applied"), std::string::npos) << restored.out;
  EXPECT_EQ(sandbox.batches().size(), 3u + 1u + 3u);
  EXPECT_TRUE(sandbox.repeats().empty());
  const auto held = held_by_service(sandbox);
  EXPECT_EQ(held.at("K0000000010"), "L-10");
  EXPECT_EQ(held.at("K0000001500"), "L-45");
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

// A log replaced by junk on an unchanged file: the run sends every row
// again as it was first sent, the service answers every batch from its
// store, the summary still counts what this run sent and what the answers
// said, and one line says the batches were not applied again.
TEST(Idempotency, ALogThatCannotBeReadSendsWhatTheServiceHasAndIsToldSo) {
  TempDir dir;
  std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(2500));
  Sandbox sandbox(dir.path());
  const std::vector<std::string> args = {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token};
  ProcessResult first = run_lodestow(args);
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(first.out.find("already applied"), std::string::npos) << first.out;
  // A night that sent nothing lies between: the log's first sends are still told apart.
  ASSERT_EQ(run_lodestow(args, "r\n").status, 0);

  write_file(csv + ".log", "this is not a progress log");
  ProcessResult again = run_lodestow(args);
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("Could not read logfile, using empty log."), std::string::npos) << again.out;
  EXPECT_TRUE(again.out.ends_with("2500 Items uploaded for processing.\n2500 Codes affected by this upload.\n" +
                                  std::string(71, '~') +
                                  "\n3 batches were already applied by the service; it did not apply them again.\n"))
      << again.out;
  EXPECT_EQ(sandbox.batches().size(), 3u);

  write_file(csv + ".log", "junk again");
  std::vector<std::string> json_args = args;
  json_args.push_back("--json");
  ProcessResult json = run_lodestow(json_args, {}, false);
  ASSERT_EQ(json.status, 0) << json.err;
  const auto summary = nlohmann::json::parse(json.out);
  EXPECT_EQ(summary["batches_repeated"], 3);
  EXPECT_EQ(summary["rows_uploaded"], 2500);
  EXPECT_NE(json.err.find("3 batches were already applied by the service"), std::string::npos) << json.err;

  // A fresh start is a new send of every row, though the bodies are the same.
  json_args.push_back("--restart");
  ProcessResult restarted = run_lodestow(json_args, {}, false);
  ASSERT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_EQ(nlohmann::json::parse(restarted.out)["batches_repeated"], 0);
  EXPECT_EQ(sandbox.batches().size(), 6u);
}

}  // namespace
}  // namespace lodestow::testing
