// The CSV file between the check and the last batch: rows that were never
// checked are never sent, a file cut short never sends a torn row, and a
// byte-order mark never reaches the service as part of a name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "e2e/e2e_util.h"
#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

const std::string changed_message =
    "The csv file changed after it was checked; stopping before sending rows that were not checked.";

struct Change {
  const char* name;
  std::function<void(const std::string& csv)> apply;
};

void append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// A row that the check would refuse three times over: a duplicate key, then
// a short key with an empty mandatory value.
const Change rows_appended{"rows appended", [](const std::string& csv) {
                             append(csv, "K0000000001,L-1,2027-01-15\nK1234,,2027-01-15\n");
                           }};

std::vector<std::string> keys_in_log(const std::string& log) {
  const auto parsed = nlohmann::json::parse(read_file(log));
  return parsed.at("posted_keys").get<std::vector<std::string>>();
}

std::vector<std::string> first_keys(std::size_t n) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < n; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "K%010zu", i);
    keys.emplace_back(key);
  }
  return keys;
}

TEST(ChangedCsv, AChangeWhileTheResumeQuestionWaitsSendsNothing) {
  const std::vector<Change> changes = {
      rows_appended,
      {"cut to its header", [](const std::string& csv) { ASSERT_EQ(::truncate(csv.c_str(), 25), 0); }},
      {"rewritten in place, same size",
       [](const std::string& csv) {
         std::string text = read_file(csv);
         text.replace(text.find("L-1,"), 4, "L-X,");
         write_file(csv, text);
         const timespec long_ago[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, csv.c_str(), long_ago, 0), 0);
       }},
      {"replaced by a copy of itself",
       [](const std::string& csv) {
         std::filesystem::copy_file(csv, csv + ".new");
         std::filesystem::rename(csv + ".new", csv);
       }},
  };
  for (const Change& change : changes) {
    TempDir dir;
    Sandbox sandbox(dir.path());
    const std::string csv = dir.file("data.csv");
    const std::string log = csv + ".log";
    write_file(csv, make_csv(2500));
    write_file(log, R"({"posted_keys": []})");
    ProcessResult r = run_lodestow_with_steps(
        {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, "-m", "batch"},
        {{"What would you like to do?", [&] { change.apply(csv); }, "r\n"}});
    EXPECT_EQ(r.status, 1) << change.name << "\n" << r.out;
    EXPECT_NE(r.out.find(changed_message), std::string::npos) << change.name << "\n" << r.out;
    EXPECT_EQ(r.out.find("Total items"), std::string::npos) << change.name;
    EXPECT_TRUE(sandbox.batches().empty()) << change.name;
    EXPECT_EQ(read_file(log), R"({"posted_keys": []})") << change.name;
  }
}

// A file that changed during the run is not a faulty file: the summary a
// dashboard reads tells the two apart, with the same exit status.
TEST(ChangedCsv, TheSummaryCallsItChangedNotInvalid) {
  TempDir dir;
  Sandbox sandbox(dir.path());
  const std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(2500));
  write_file(csv + ".log", R"({"posted_keys": []})");
  ProcessRequest request =
      lodestow_request({"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, "--json"}, {}, false);
  request.steps = {{"What would you like to do?", [&] { rows_appended.apply(csv); }, "r\n"}};
  request.timeout_seconds = 60;
  ProcessResult r = run_process(request);
  EXPECT_EQ(r.status, 1) << r.err;
  ASSERT_EQ(lines_of(r.out).size(), 1u) << r.out;
  const auto line = nlohmann::json::parse(r.out);
  EXPECT_EQ(line["status"], "changed") << line;
  EXPECT_EQ(line["exit_status"], 1) << line;
  EXPECT_EQ(line["failure"]["message"], changed_message) << line;
  EXPECT_TRUE(sandbox.batches().empty());
}

// Each upload waits in the sandbox, so the file changes while the first
// batch is in flight. Whenever the change lands, every batch the service
// took is a whole batch of checked rows, the log lists exactly those, and the
// run stops before the rest.
TEST(ChangedCsv, AChangeWhilePostingStopsBeforeTheNextBatch) {
  const std::vector<Change> changes = {
      rows_appended,
      {"cut short inside a row",
       [](const std::string& csv) {
         const std::string text = read_file(csv);
         std::size_t cut = 0;
         for (int line = 0; line < 1501; ++line) cut = text.find('\n', cut) + 1;
         ASSERT_EQ(::truncate(csv.c_str(), static_cast<off_t>(cut + 6)), 0);
       }},
  };
  for (const Change& change : changes) {
    TempDir dir;
    Sandbox sandbox(dir.path(), {"--delay-ms", "1500"});
    const std::string csv = dir.file("data.csv");
    write_file(csv, make_csv(5000));
    ProcessResult r = run_lodestow_with_steps(
        {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, "--verbose"},
        {{"posting batch 0", [&] { change.apply(csv); }, ""}});
    EXPECT_EQ(r.status, 1) << change.name << "\n" << r.out;
    EXPECT_NE(r.out.find(changed_message), std::string::npos) << change.name << "\n" << r.out;
    const auto batches = sandbox.batches();
    EXPECT_GE(batches.size(), 1u) << change.name;
    EXPECT_LT(batches.size(), 5u) << change.name;
    for (const auto& batch : batches) EXPECT_EQ(batch["items"].size(), 1000u) << change.name;
    const auto received = sandbox.received_keys();
    EXPECT_EQ(received, first_keys(received.size())) << change.name;
    EXPECT_EQ(keys_in_log(csv + ".log"), received) << change.name;
  }
}

TEST(ByteOrderMark, TheFirstNameIsSentWithoutIt) {
  TempDir dir;
  Sandbox sandbox(dir.path());
  const std::string csv = dir.file("data.csv");
  write_file(csv, "\xEF\xBB\xBF" "batch;extended_id\r\nL-1;K7Q2M9XP4\r\n");
  ProcessResult r = run_lodestow({"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, "-m", "batch"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(sandbox.batches().size(), 1u);
  EXPECT_EQ(sandbox.batches()[0]["items"][0].dump(), R"({"batch":"L-1","extended_id":"K7Q2M9XP4"})");
  EXPECT_EQ(read_file(csv + ".log"), R"({"posted_keys": ["K7Q2M9XP4"]})");
}

}  // namespace
}  // namespace lodestow::testing
