// The Idempotency-Key covers the whole request body: a corrected batch is a
// new request, a repeated one is not, and a key reused with another body is
// refused by the sandbox.
#include <gtest/gtest.h>
#include <httplib.h>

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

}  // namespace
}  // namespace lodestow::testing
