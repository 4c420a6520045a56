// Resumed runs and the row digests beside the progress log: a row whose key
// is in the log is skipped only when it is the row that was sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/e2e_util.h"
#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

struct DigestRun {
  TempDir dir;
  Sandbox sandbox{dir.path()};
  std::string csv = dir.file("data.csv");
  std::string log = csv + ".log";
  std::string rows = log + ".rows";

  ProcessResult run(const std::string& input, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_lodestow(args, input);
  }
  // The keys the service received since `before` keys.
  std::vector<std::string> sent_since(std::size_t before) const {
    std::vector<std::string> all = sandbox.received_keys();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
};

// make_csv's row i with another batch value.
std::string with_batch(std::string csv, std::size_t row, const std::string& batch) {
  const std::string key = "K" + std::string(9 - std::to_string(row).size(), '0') + "0" + std::to_string(row);
  const std::size_t at = csv.find(key + ",");
  const std::size_t from = at + key.size() + 1;
  return csv.replace(from, csv.find(',', from) - from, batch);
}

nlohmann::json json_line(const std::string& out) {
  const auto lines = lines_of(out);
  return nlohmann::json::parse(lines.back());
}

TEST(RowDigests, OneChangedValueSendsExactlyThatRowAgainAndTheNextRunNothing) {
  DigestRun t;
  write_file(t.csv, make_csv(10));
  ASSERT_EQ(t.run("").status, 0);
  const std::string first_log = read_file(t.log);
  std::size_t before = t.sandbox.received_keys().size();

  write_file(t.csv, with_batch(make_csv(10), 6, "L-changed"));
  ProcessResult r = t.run("", {"--resume", "--json"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("1 row changed since it was posted; it is sent again.\nPosting batches of 1000 items."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(t.sent_since(before), (std::vector<std::string>{"K0000000006"}));
  nlohmann::json summary = json_line(r.out);
  EXPECT_EQ(summary["rows_changed"], 1);
  EXPECT_EQ(summary["rows_skipped"], 9);
  EXPECT_EQ(summary["rows_uploaded"], 1);
  // The log's own bytes: the key recorded again at the end.
  EXPECT_EQ(read_file(t.log), first_log.substr(0, first_log.size() - 2) + ", \"K0000000006\"]}");

  before = t.sandbox.received_keys().size();
  ProcessResult again = t.run("r\n", {"--json"});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("(10 rows already processed)"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("changed since"), std::string::npos) << again.out;
  EXPECT_TRUE(t.sent_since(before).empty());
  EXPECT_EQ(json_line(again.out)["rows_changed"], 0);
  EXPECT_EQ(read_file(t.log), first_log);  // each key once again
}

TEST(RowDigests, SeveralChangedRowsAreCountedInOneLine) {
  DigestRun t;
  write_file(t.csv, make_csv(10));
  ASSERT_EQ(t.run("").status, 0);
  const std::size_t before = t.sandbox.received_keys().size();
  write_file(t.csv, with_batch(with_batch(make_csv(10), 1, "L-x"), 8, ""));
  ProcessResult r = t.run("r\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("2 rows changed since they were posted; they are sent again.\n"), std::string::npos) << r.out;
  EXPECT_EQ(t.sent_since(before), (std::vector<std::string>{"K0000000001", "K0000000008"}));
}

// A changed row whose request the service refused (another row in it was
// refused) was not applied: when the run stops before the row goes again
// on its own, the next run still sends its new value.
TEST(RowDigests, AChangedRowInARefusedRequestIsSentByTheNextRun) {
  TempDir dir;
  Sandbox sandbox(dir.path(), {"--refuse", "REFUSED"});
  const std::string csv = dir.file("data.csv");
  const auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_lodestow(args, "r\n");
  };
  write_file(csv, make_csv(4));
  ASSERT_EQ(run({}).status, 0);
  // Both rows go in one request, which is refused and split; the first half
  // (row 0) is refused and, with no refused row allowed, stops the run
  // before the second half (row 1) leaves.
  write_file(csv, with_batch(with_batch(make_csv(4), 0, "REFUSED"), 1, "L-new"));
  ProcessResult stopped = run({"--keep-going", "--max-rejects", "0"});
  ASSERT_NE(stopped.status, 0) << stopped.out;
  ProcessResult next = run({"--keep-going"});
  EXPECT_NE(next.out.find("2 rows changed since they were posted; they are sent again.\n"), std::string::npos)
      << next.out;
  std::string held;
  for (const auto& batch : sandbox.batches()) {
    for (const auto& item : batch["items"]) {
      if (item["extended_id"] == "K0000000001") held = item["batch"].get<std::string>();
    }
  }
  EXPECT_EQ(held, "L-new");
}

// The same rows exported again with a byte-order mark, every field quoted
// and CRLF line ends: nothing is sent.
TEST(RowDigests, AFileReExportedWithOtherQuotingAndLineEndsSendsNothing) {
  DigestRun t;
  const std::string plain = make_csv(10);
  write_file(t.csv, plain);
  ASSERT_EQ(t.run("").status, 0);
  std::string exported = "\xEF\xBB\xBF";
  for (const std::string& line : lines_of(plain)) {
    std::string quoted;
    std::size_t from = 0;
    for (std::size_t comma = line.find(','); ; comma = line.find(',', from)) {
      if (!quoted.empty()) quoted += ',';
      quoted += '"' + line.substr(from, comma - from) + '"';
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    exported += quoted + "\r\n";
  }
  write_file(t.csv, exported);
  const std::size_t before = t.sandbox.received_keys().size();
  ProcessResult r = t.run("", {"--resume", "--json"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(t.sent_since(before).empty()) << r.out;
  EXPECT_EQ(json_line(r.out)["rows_skipped"], 10);
}

// Without the digest file, or with one that cannot be read, every row in
// the log counts as unchanged, as before digests were kept; "d" starts both
// files afresh.
TEST(RowDigests, NoDigestsMeanUnchangedAndDeleteClearsBoth) {
  DigestRun t;
  write_file(t.csv, make_csv(6));
  ASSERT_EQ(t.run("").status, 0);
  write_file(t.csv, with_batch(make_csv(6), 2, "L-new"));

  const std::string records = read_file(t.rows);
  ASSERT_EQ(::unlink(t.rows.c_str()), 0);
  std::size_t before = t.sandbox.received_keys().size();
  ProcessResult deleted = t.run("r\n");
  EXPECT_EQ(deleted.status, 0) << deleted.out;
  EXPECT_TRUE(t.sent_since(before).empty());
  EXPECT_EQ(read_file(t.rows).size(), 48u + 16u * 6);  // written again, no digest known

  write_file(t.rows, "not digests");
  before = t.sandbox.received_keys().size();
  ProcessResult damaged = t.run("r\n");
  EXPECT_EQ(damaged.status, 0) << damaged.out;
  EXPECT_NE(damaged.out.find("Could not read the row digests " + t.rows + ", using none; its content was kept as " +
                             t.rows + ".unreadable.\n"),
            std::string::npos)
      << damaged.out;
  EXPECT_EQ(read_file(t.rows + ".unreadable"), "not digests");
  EXPECT_TRUE(t.sent_since(before).empty());

  before = t.sandbox.received_keys().size();
  ProcessResult fresh = t.run("d\n");
  EXPECT_EQ(fresh.status, 0) << fresh.out;
  EXPECT_EQ(t.sent_since(before).size(), 6u);
  EXPECT_EQ(read_file(t.rows).size(), records.size());
  before = t.sandbox.received_keys().size();
  write_file(t.csv, make_csv(6));
  ProcessResult back = t.run("r\n");
  EXPECT_NE(back.out.find("1 row changed since it was posted"), std::string::npos) << back.out;
  EXPECT_EQ(t.sent_since(before), (std::vector<std::string>{"K0000000002"}));
}

}  // namespace
}  // namespace lodestow::testing
