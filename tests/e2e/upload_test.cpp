/*
 * Runs the lodestow program end to end against a sandbox server and checks what it prints, what
 * the server receives and what the log beside the CSV holds. Each test makes its own temporary
 * directory and sandbox, writes the CSV, then starts the program, so no state passes between
 * tests. Within a test the log links one run to the next: a resumed run skips the keys recorded
 * there.
 */
#include <gtest/gtest.h>

#include <set>

#include "e2e/e2e_util.h"
#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

const std::string rule71(71, '~');

// Member order matters: csv is built from dir and log from csv, so dir has to stay first. The log
// path must match where the program writes, data.csv.log for data.csv.
struct Upload {
  TempDir dir;
  std::string csv = dir.file("data.csv");
  std::string log = csv + ".log";

  // The sandbox is asked for its URL on each call, so a run after a restart uses the current one.
  // The resume tests pass "r\n" as input to continue from an existing log.
  ProcessResult run(const Sandbox& sandbox, std::vector<std::string> extra = {}, const std::string& input = {}) {
    std::vector<std::string> args = {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_lodestow(args, input);
  }
};

std::vector<std::size_t> batch_sizes(const Sandbox& sandbox) {
  std::vector<std::size_t> sizes;
  for (const auto& batch : sandbox.batches()) sizes.push_back(batch["items"].size());
  return sizes;
}

TEST(Upload, ExtendedIdRowsGoInBatchesOfAThousand) {
  Upload u;
  Sandbox sandbox(u.dir.path());
  write_file(u.csv, make_csv(2500));
  ProcessResult r = u.run(sandbox, {"--verbose"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(batch_sizes(sandbox), (std::vector<std::size_t>{1000, 1000, 500}));
  std::string out = without_progress_lines(without_times(after_banner(r.out)));
  // "items updated" is a running total: 1000, 2000, 2500. Batches are numbered from 0 here, but
  // from 1 in the failure message checked further down.
  std::string expected_tail =
      "Posting batches of 1000 items. Add 1000 line numbers for line number errors per batch.\n"
      "Total items: 2500, Total batches: 3\n"
      "Posting 3 batches\n"
      "posting batch 0\nbatch 0 posted\nitems updated 1000\nsaving processed to logfile\nlogged result data\n"
      "posting batch 1\nbatch 1 posted\nitems updated 2000\nsaving processed to logfile\nlogged result data\n"
      "posting batch 2\nbatch 2 posted\nitems updated 2500\nsaving processed to logfile\nlogged result data\n" +
      rule71 + "\n2500 Items uploaded for processing.\n2500 Codes affected by this upload.\n" + rule71 + "\n";
  EXPECT_NE(out.find("Logging in with token sandbox-ua...\nwriting log_data (1) to the logfile \nlog_data saved\n" +
                     expected_tail),
            std::string::npos)
      << out;
  // Every row arrived once, in file order, with its values.
  auto keys = sandbox.received_keys();
  // Stops the test on a wrong count, before front() and back() could read an empty list.
  ASSERT_EQ(keys.size(), 2500u);
  EXPECT_EQ(keys.front(), "K0000000000");
  EXPECT_EQ(keys.back(), "K0000002499");
  auto first = sandbox.batches()[0]["items"][0];
  // Comparing the dumped text pins the member order as well as the values.
  EXPECT_EQ(first.dump(), R"({"extended_id":"K0000000000","batch":"L-0","expiry":"2027-01-15"})");
  // The log lists every key in posting order, in its own format.
  std::string log = read_file(u.log);
  // 47 characters are the 17 of the opening plus two entries of 15, each a quoted 11-character key
  // with comma and space.
  EXPECT_EQ(log.substr(0, 47), "{\"posted_keys\": [\"K0000000000\", \"K0000000001\", ");
  EXPECT_EQ(log.substr(log.size() - 15), "\"K0000002499\"]}");
}

TEST(Upload, OtherDataKeysGoInHundredsAndSumTotalUpdates) {
  Upload u;
  Sandbox sandbox(u.dir.path());
  write_file(u.csv, make_csv(150, "gtin"));
  ProcessResult r = u.run(sandbox, {"--key", "gtin"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(batch_sizes(sandbox), (std::vector<std::size_t>{100, 50}));
  EXPECT_EQ(sandbox.batches()[0]["data_key"], "gtin");
  EXPECT_NE(r.out.find("Total items: 150, Total batches: 2\n"), std::string::npos);
  // The affected figure must add up both answers, 100 + 50; the last batch alone would give 50.
  EXPECT_NE(r.out.find("150 Items uploaded for processing.\n150 Codes affected by this upload.\n"), std::string::npos);
}

TEST(Upload, UrlFormKeysAreSentAndLoggedAsTheirKeyValue) {
  Upload u;
  Sandbox sandbox(u.dir.path());
  // The first row ends in a comma, so its expiry is an empty string; the second stops after batch,
  // so its expiry is null. The key of a URL is the piece after the first path segment, and an
  // upper-case scheme counts too.
  write_file(u.csv, "extended_id,batch,expiry\nHTTPS://id.example/01/K7Q2M9XP4/x,L-1,\nK7Q2M9XP5,L-2\n");
  ProcessResult r = u.run(sandbox);
  ASSERT_EQ(r.status, 0) << r.out;
  // The label reads "batches" for one batch too.
  EXPECT_NE(r.out.find("Total items: 2, Total batches: 1\nPosting 1 batches\n"), std::string::npos) << r.out;
  auto items = sandbox.batches().at(0)["items"];
  EXPECT_EQ(items[0].dump(), R"({"extended_id":"K7Q2M9XP4","batch":"L-1","expiry":""})");
  EXPECT_EQ(items[1].dump(), R"({"extended_id":"K7Q2M9XP5","batch":"L-2","expiry":null})");
  EXPECT_EQ(read_file(u.log), "{\"posted_keys\": [\"K7Q2M9XP4\", \"K7Q2M9XP5\"]}");
  // A second run resumes: the URL-form row is recognised by its key value.
  ProcessResult again = u.run(sandbox, {}, "r\n");
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("Total items: 0, Total batches: 0\n"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("0 Items uploaded for processing.\n0 Codes affected by this upload.\n"), std::string::npos);
  // With nothing left to send, not even an empty batch is posted.
  EXPECT_EQ(sandbox.batches().size(), 1u);
}

TEST(Upload, FailureMidwayThenResumeSendsEveryRowExactlyOnce) {
  Upload u;
  // The second batch is answered with HTTP 500, after the first has been stored and logged.
  Sandbox sandbox(u.dir.path(), {"--fault", "2:status:500"});
  write_file(u.csv, make_csv(2500));
  ProcessResult failed = u.run(sandbox, {}, {});
  EXPECT_EQ(failed.status, 3) << failed.out;
  EXPECT_NE(failed.out.find("Upload failed for batch 2 (rows 1001-2000): HTTP 500"), std::string::npos) << failed.out;
  EXPECT_EQ(batch_sizes(sandbox), (std::vector<std::size_t>{1000}));
  std::string log = read_file(u.log);
  EXPECT_NE(log.find("\"K0000000999\"]}"), std::string::npos);
  // Keys start at 0 and rows at 1, so row 1001, the first of the failed batch, has key
  // K0000001000. If it were in the log, the resumed run would skip a row the server never got.
  EXPECT_EQ(log.find("K0000001000"), std::string::npos);

  sandbox.restart();
  ProcessResult resumed = u.run(sandbox, {}, "r\n");
  ASSERT_EQ(resumed.status, 0) << resumed.out;
  EXPECT_NE(resumed.out.find(" LOG FILE EXISTS: " + u.log + "  (1000 rows already processed).\n"), std::string::npos);
  EXPECT_NE(resumed.out.find("Total items: 1500, Total batches: 2\n"), std::string::npos);
  auto keys = sandbox.received_keys();
  EXPECT_EQ(keys.size(), 2500u);
  // The total alone could hide one lost row behind one sent twice; the set shows that all 2500
  // keys differ.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 2500u);
}

TEST(Upload, AnAnswerWithoutTheCountedMemberCountsZero) {
  Upload u;
  Sandbox sandbox(u.dir.path(), {"--omit-count"});
  write_file(u.csv, make_csv(5));
  ProcessResult r = u.run(sandbox);
  EXPECT_EQ(r.status, 0) << r.out;
  // The uploaded figure does not depend on the answer's count, so it stays 5 while the affected
  // figure falls to 0.
  EXPECT_NE(r.out.find("5 Items uploaded for processing.\n0 Codes affected by this upload.\n"), std::string::npos);
}

TEST(Upload, CredentialsLoginCarriesTheSessionToken) {
  Upload u;
  Sandbox sandbox(u.dir.path());
  write_file(u.csv, make_csv(3));
  // Called directly because Upload::run always passes a token.
  ProcessResult r = run_lodestow({"--csv", u.csv, "--server", sandbox.url(), "--user", sandbox_email, "--password",
                                  sandbox_password, "--verbose"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(" Logging in with credentials demo@corvane.example\n"), std::string::npos);
  EXPECT_EQ(sandbox.received_keys().size(), 3u);
}

TEST(Upload, ABadTokenIsRefusedAtTheFirstBatch) {
  Upload u;
  Sandbox sandbox(u.dir.path());
  write_file(u.csv, make_csv(3));
  const std::string token = "wrong-token-abcdefghijklmnop";
  ProcessResult r = run_lodestow({"--csv", u.csv, "--server", sandbox.url(), "--token", token});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find("authentication was refused"), std::string::npos) << r.out;
  // Eleven characters, "wrong-token", are one more than the ten a verbose login line shows.
  EXPECT_EQ(r.out.find(token.substr(0, 11)), std::string::npos);
  // The log is already there with an empty list, so it is created before any batch succeeds.
  EXPECT_EQ(read_file(u.log), "{\"posted_keys\": []}");
}

}  // namespace
}  // namespace lodestow::testing
