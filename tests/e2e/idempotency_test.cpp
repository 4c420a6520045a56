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

// A log replaced by junk: every row is sent again as a new send, which the
// service applies, though the file is unchanged and the bodies are those
// of the first night.
TEST(Idempotency, ALogThatCannotBeReadSendsEveryRowAsANewSend) {
  TempDir dir;
  std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(2500));
  Sandbox sandbox(dir.path());
  const std::vector<std::string> args = {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token};
  ProcessResult first = run_lodestow(args);
  ASSERT_EQ(first.status, 0) << first.out;
  ASSERT_EQ(run_lodestow(args, "r\n").status, 0);

  write_file(csv + ".log", "this is not a progress log");
  ProcessResult again = run_lodestow(args);
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("Could not read logfile, using empty log."), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("already applied"), std::string::npos) << again.out;
  EXPECT_EQ(sandbox.batches().size(), 6u);
  EXPECT_TRUE(sandbox.repeats().empty());
}

// The service applied a send and its answer was lost: the run ends
// unsettled (status 3), and the next run sends that send again first, as it
// was, before anything new. The sandbox's "lost" fault applies an upload and
// drops its connection before the answer leaves.
struct Nights {
  TempDir dir;
  std::string csv = dir.file("data.csv");
  std::string memory = dir.file("sandbox-memory");
  Sandbox sandbox{dir.path(), {"--memory", memory}};

  // One night: the file as given, the sandbox restarted with faults (its
  // memory of keys kept), the run's exit status.
  int night(const std::string& content, std::vector<std::string> faults = {},
            std::vector<std::string> more_args = {}) {
    write_file(csv, content);
    std::vector<std::string> sandbox_args = {"--memory", memory};
    for (const std::string& fault : faults) {
      sandbox_args.push_back("--fault");
      sandbox_args.push_back(fault);
    }
    sandbox.restart(sandbox_args);
    std::vector<std::string> args = {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, "--resume"};
    args.insert(args.end(), more_args.begin(), more_args.end());
    last = run_lodestow(args, {}, false);
    return last.status;
  }
  ProcessResult last;
};

// A is taken; B is applied and its answer lost; the file goes back to A.
// The row is not skipped as if the service still held A.
TEST(Idempotency, AValueBackToTheLoggedOneAfterALostAnswerIsSent) {
  Nights n;
  ASSERT_EQ(n.night(with_value(5, 1, "A")), 0) << n.last.err;
  ASSERT_EQ(n.night(with_value(5, 1, "B"), {"key=K0000000001:lost"}), 3) << n.last.err;
  ASSERT_EQ(n.night(with_value(5, 1, "A")), 0) << n.last.err;
  EXPECT_NE(n.last.out.find("1 request left unsettled by an earlier run is sent again first, as it was sent then."),
            std::string::npos)
      << n.last.out;
  EXPECT_EQ(held_by_service(n.sandbox)["K0000000001"], "A");
}

// A applied, answer lost; B applied, answer lost; A again: the last A is a
// new send, not the first night's repeated.
TEST(Idempotency, AValueBackToAnEarlierSendIsNotAnsweredFromTheStore) {
  Nights n;
  ASSERT_EQ(n.night(with_value(5, 1, "A"), {"key=K0000000001:lost"}), 3) << n.last.err;
  ASSERT_EQ(n.night(with_value(5, 1, "B"), {"key=K0000000001:lost"}), 3) << n.last.err;
  ASSERT_EQ(n.night(with_value(5, 1, "A")), 0) << n.last.err;
  EXPECT_EQ(held_by_service(n.sandbox)["K0000000001"], "A");
  // Each send was applied once: A, B, A.
  EXPECT_EQ(n.sandbox.batches().size(), 3u);
}

// Two nights that end unsettled (another batch's answer lost) between
// A, B, A, B: the fourth night's B is byte for byte the second's, and still
// applied.
TEST(Idempotency, AValueGoingBackAndForthOverFailingNightsReachesTheService) {
  Nights n;
  const std::string lost = "key=K0000001500:lost";
  const std::vector<std::string> keep_going = {"--keep-going", "--rejects", n.dir.file("rejects.csv")};
  auto file = [](const std::string& value, const std::string& other) {
    std::string csv = with_value(2500, 1, value);
    const std::string key = "K0000001500,";
    const auto at = csv.find(key);
    const auto end = csv.find(',', at + key.size());
    return csv.replace(at + key.size(), end - at - key.size(), other);
  };
  ASSERT_EQ(n.night(file("A", "v1"), {}, keep_going), 0) << n.last.err;
  ASSERT_EQ(n.night(file("B", "v2"), {lost}, keep_going), 3) << n.last.err;
  ASSERT_EQ(n.night(file("A", "v3"), {lost}, keep_going), 3) << n.last.err;
  ASSERT_EQ(n.night(file("B", "v3"), {}, keep_going), 0) << n.last.err;
  EXPECT_EQ(held_by_service(n.sandbox)["K0000000001"], "B");
  EXPECT_EQ(held_by_service(n.sandbox)["K0000001500"], "v3");
}

// A, then B, both clean; the file back to A and the log unreadable: every
// row goes as a new send, so the service ends holding A.
TEST(Idempotency, AnUnreadableLogAfterAChangeLeavesTheServiceWithTheFile) {
  Nights n;
  ASSERT_EQ(n.night(with_value(5, 1, "A")), 0) << n.last.err;
  ASSERT_EQ(n.night(with_value(5, 1, "B")), 0) << n.last.err;
  write_file(n.csv + ".log", "not a log");
  ASSERT_EQ(n.night(with_value(5, 1, "A")), 0) << n.last.err;
  EXPECT_EQ(held_by_service(n.sandbox)["K0000000001"], "A");
}

// Batch 2 applied, its answer lost; a row of batch 1 edited before the
// next run. That run repeats batch 2 as it was sent (answered from the
// store) and sends the edited row with the rest as new: no row of batch 2
// is applied twice.
TEST(Idempotency, AnEditedRowDoesNotRegroupTheSendInFlight) {
  Nights n;
  ASSERT_EQ(n.night(make_csv(2500), {"2:lost"}), 3) << n.last.err;
  ASSERT_EQ(n.night(with_value(2500, 5, "EDITED")), 0) << n.last.err;
  std::map<std::string, int> applied;
  for (const std::string& key : n.sandbox.received_keys()) ++applied[key];
  EXPECT_EQ(applied.size(), 2500u);
  for (const auto& [key, times] : applied) EXPECT_EQ(times, key == "K0000000005" ? 2 : 1) << key;
  EXPECT_EQ(held_by_service(n.sandbox)["K0000000005"], "EDITED");
  EXPECT_EQ(n.sandbox.repeats().size(), 1u);
}

}  // namespace
}  // namespace lodestow::testing
