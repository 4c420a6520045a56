// --keep-going: the rows the service refuses are found by splitting the
// batches it refuses, listed in a rejects file that can be uploaded again,
// and everything else is posted; 413 halves a batch with or without it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <thread>

#include "e2e/e2e_util.h"
#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

// Ordinary rows carry "L-" and a number, so this value marks just the rows a test chose. It goes
// both into the csv and to the sandbox's --refuse option, and the two must agree.
constexpr const char* refused_lot = "BAD-LOT";
// Also the whole expected content of a rejects file when no row was refused.
const std::string header_line = "extended_id,batch,expiry\n";

// The data row (from 1) of make_csv as its line stands.
std::string csv_row(std::size_t row, bool refused = false) {
  // Rows count from 1 but keys from 0: row 500 gives "K0000000499,L-14,2027-05-15", since 499 % 97
  // is 14 and 499 % 9 is 4. Row 0 must not be passed, as row - 1 would wrap around. The month
  // stays within 1 to 9, so the fixed "0" before it holds.
  char key[32];
  std::snprintf(key, sizeof key, "K%010zu", row - 1);
  return std::string(key) + "," + (refused ? refused_lot : "L-" + std::to_string((row - 1) % 97)) + ",2027-0" +
         std::to_string(1 + (row - 1) % 9) + "-15\n";
}

// The key is "K" and ten digits, so the first 11 characters of the line are the key without its
// comma.
std::string key_of(std::size_t row) { return csv_row(row).substr(0, 11); }

// rows rows as make_csv writes them, those numbered in refused holding a lot the sandbox refuses.
std::string csv_refusing(std::size_t rows, const std::set<std::size_t>& refused) {
  // With an empty set this gives the same rows with ordinary lots throughout, which is how a test
  // gets the corrected file. A number in refused above rows has no effect.
  std::string text = header_line;
  for (std::size_t row = 1; row <= rows; ++row) text += csv_row(row, refused.count(row) > 0);
  return text;
}

// A set hides repeats, so the tests compare it to learn which keys arrived and check the size of
// the vector apart to learn that none arrived twice.
std::set<std::string> as_set(const std::vector<std::string>& keys) { return {keys.begin(), keys.end()}; }

// Reads the progress log as JSON; text that does not parse throws, which ends the test as failed.
std::vector<std::string> logged_keys(const std::string& path) {
  std::vector<std::string> keys;
  const auto log = nlohmann::json::parse(read_file(path));
  for (const auto& key : log["posted_keys"]) keys.push_back(key.get<std::string>());
  return keys;
}

// The keys of every row but the refused ones.
std::set<std::string> keys_but(std::size_t rows, const std::set<std::size_t>& refused) {
  std::set<std::string> keys;
  for (std::size_t row = 1; row <= rows; ++row) {
    if (refused.count(row) == 0) keys.insert(key_of(row));
  }
  return keys;
}

// Counts requests in the sandbox's own output, so refused batches and their halves count too,
// unlike received_keys(), which the tests use for rows applied.
std::size_t upload_requests(const Sandbox& sandbox) {
  return count_of(read_file(sandbox.output_path()), "POST /api/v2/scm/upload/");
}

// The files of one --keep-going upload. log and rejects are the paths the program picks by itself,
// as args() names neither. The members are initialised in the order they stand: dir must come
// before csv, and csv before log.
struct RefusingUpload {
  TempDir dir;
  std::string csv = dir.file("data.csv");
  std::string log = csv + ".log";
  std::string rejects = dir.file("data.rejects.csv");

  RefusingUpload(std::size_t rows, const std::set<std::size_t>& refused) { write_file(csv, csv_refusing(rows, refused)); }

  // The sandbox is a parameter and not a member, so that one csv and its log can be used against a
  // second sandbox.
  std::vector<std::string> args(const Sandbox& sandbox, std::vector<std::string> extra = {}) const {
    std::vector<std::string> all = {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, "--keep-going"};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
};

std::string refused_line(std::size_t row) {
  return "Row " + std::to_string(row) + " (line " + std::to_string(row + 1) +
         ") was refused: HTTP 400: {\"detail\":\"Line 1 of the batch: the value of \\\"batch\\\" is refused\"}\n";
}

TEST(KeepGoing, TheHelpNamesTheOptionsAndTheirMisuseIsAUsageError) {
  ProcessResult help = run_lodestow({"--help"});
  EXPECT_NE(help.out.find("Post every batch the service takes; find the rows it refuses and list them instead of "
                          "stopping"),
            std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("--rejects FILE"), std::string::npos);
  EXPECT_NE(help.out.find("--max-rejects N"), std::string::npos);
  EXPECT_NE(help.out.find("  6    finished, but the service refused some rows (--keep-going)"), std::string::npos);

  TempDir dir;
  const std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(3));
  // No sandbox runs in this test: each case has to be turned down from its options alone, before a
  // server is needed.
  const std::vector<std::string> base = {"--csv", csv, "--server", "127.0.0.1:1", "--token", "t"};
  struct Case {
    std::vector<std::string> extra;
    std::string message;
  };
  // The last case gives no --rejects: the report is put where the rejects file of data.csv goes by
  // default, so the clash check has to cover the default path as well.
  const std::vector<Case> cases = {
      {{"--rejects", dir.file("r.csv")}, "--rejects requires --keep-going"},
      {{"--max-rejects", "5"}, "--max-rejects requires --keep-going"},
      {{"--keep-going", "--max-rejects", "-1"}, "--max-rejects"},
      {{"--keep-going", "--rejects", csv},
       "Usage error: the rejects file " + csv + " is the csv file " + csv + "; give --rejects a path of its own."},
      {{"--keep-going", "--rejects", csv + ".log"},
       "Usage error: the rejects file " + csv + ".log is the progress log " + csv +
           ".log; give --rejects a path of its own."},
      {{"--keep-going", "--report", dir.file("data.rejects.csv")},
       "Usage error: the rejects file " + dir.file("data.rejects.csv") + " is the report " +
           dir.file("data.rejects.csv") + "; give --rejects a path of its own."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ProcessResult r = run_lodestow(args);
    EXPECT_EQ(r.status, 2) << c.message << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Running utility"), std::string::npos) << "refused before the banner: " << c.message;
  }
  // Two of the cases aim the rejects file at the input or its log; the input must come through
  // unchanged.
  EXPECT_EQ(read_file(csv), make_csv(3));
}

// Refused rows at the start (1001), the middle (1500) and the end (2000) of
// a batch, alone in a batch (500), and two side by side (2500, 2501).
TEST(KeepGoing, RefusedRowsAreFoundListedAndEveryOtherRowPostedOnce) {
  // Batches hold 1000 rows, so batch 1 has one refused row, batch 2 has three and batch 3 has two.
  const std::set<std::size_t> refused = {500, 1001, 1500, 2000, 2500, 2501};
  RefusingUpload u(3000, refused);
  Sandbox sandbox(u.dir.path(), {"--refuse", refused_lot});
  const std::string report = u.dir.file("faults.csv");
  // With --json the summary is on standard output and the console text on standard error. The
  // false keeps the two apart, so that r.out parses as JSON on its own.
  ProcessResult r = run_lodestow(u.args(sandbox, {"--json", "--report", report}), {}, false);
  ASSERT_EQ(r.status, 6) << r.err;

  std::string shown;
  // The set iterates in ascending order, so this also requires the refusals to be shown in row
  // order.
  for (std::size_t row : refused) shown += refused_line(row);
  std::string err_lines;
  for (const auto& line : lines_of(r.err)) {
    if (line.starts_with("Row ")) err_lines += line + "\n";
  }
  EXPECT_EQ(err_lines, shown);
  EXPECT_NE(r.err.find("\tRejects File         " + u.rejects + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("2994 Items uploaded for processing.\n"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("~\n6 rows were refused by the service; they are listed in " + u.rejects + ".\n"))
      << r.err;

  const auto summary = nlohmann::json::parse(r.out);
  EXPECT_EQ(summary["status"], "partial");
  EXPECT_EQ(summary["exit_status"], 6);
  EXPECT_EQ(summary["rows_uploaded"], 2994);
  EXPECT_EQ(summary["rows_refused"], 6);
  EXPECT_EQ(summary["rejects_file"], u.rejects);
  // Batches as the console counts them, not the halves sent; every request, halves included.
  EXPECT_EQ(summary["batches_posted"], 3);
  EXPECT_EQ(summary["requests"], upload_requests(sandbox));
  EXPECT_GT(summary["requests"].get<std::size_t>(), 3u);
  // The progress shows the refused rows beside the rows taken.
  for (const std::string progress : {"Posted 1/3 batches, 999/3000 rows, 1 refused, ",
                                     "Posted 2/3 batches, 1996/3000 rows, 4 refused, ",
                                     "Posted 3/3 batches, 2994/3000 rows, 6 refused, "}) {
    // Rows taken add up by batch: 1000 - 1 = 999, then 999 + 997 = 1996, then 1996 + 998 = 2994.
    // The leading newline requires each progress text to start a line.
    EXPECT_NE(r.err.find("\n" + progress), std::string::npos) << progress << "\n" << r.err;
  }

  std::string expected_rejects = header_line;
  for (std::size_t row : refused) expected_rejects += csv_row(row, true);
  EXPECT_EQ(read_file(u.rejects), expected_rejects);
  const std::string report_text = read_file(report);
  EXPECT_EQ(count_of(report_text, ",refused,"), 6u) << report_text;
  EXPECT_NE(report_text.find("1500,1501,,refused,,\"HTTP 400: {\"\"detail\"\""), std::string::npos) << report_text;

  const auto received = sandbox.received_keys();
  EXPECT_EQ(received.size(), 2994u) << "no row applied twice";
  EXPECT_EQ(as_set(received), keys_but(3000, refused));
  EXPECT_EQ(as_set(logged_keys(u.log)), keys_but(3000, refused)) << "the log never lists a refused row";
  // Each refused row costs at most two requests per halving of its batch.
  EXPECT_LE(upload_requests(sandbox), 3u + 6u * 2u * 10u);
}

TEST(KeepGoing, CorrectedRowsGoUpOnceFromTheRejectsFileOrByResumingTheOriginal) {
  const std::set<std::size_t> refused = {7, 1200, 1201};
  RefusingUpload u(1500, refused);
  Sandbox sandbox(u.dir.path(), {"--refuse", refused_lot});
  ASSERT_EQ(run_lodestow(u.args(sandbox)).status, 6);
  ASSERT_EQ(sandbox.received_keys().size(), 1497u);

  // The rejects file, corrected, uploads on its own.
  std::string corrected = read_file(u.rejects);
  // Searching from the start each time ends only because the replacement does not contain the
  // refused lot.
  for (auto at = corrected.find(refused_lot); at != std::string::npos; at = corrected.find(refused_lot)) {
    corrected.replace(at, std::string(refused_lot).size(), "L-fixed");
  }
  const std::string fixed = u.dir.file("fixed.csv");
  write_file(fixed, corrected);
  ProcessResult again =
      run_lodestow({"--csv", fixed, "--server", sandbox.url(), "--token", sandbox_token, "--keep-going"});
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(read_file(u.dir.file("fixed.rejects.csv")), header_line) << "no row refused: the header alone";
  const auto received = sandbox.received_keys();
  // Same sandbox as the first run: 1497 rows from then and 3 from the corrected file, none
  // repeated.
  EXPECT_EQ(received.size(), 1500u);
  EXPECT_EQ(as_set(received).size(), 1500u);

  // Or: correct the original file and resume; exactly the refused rows are sent.
  TempDir other;
  // A new sandbox starts with no keys, so what it receives is just what the resumed run sends. The
  // log beside u.csv is still the first run's and lists the other 1497 rows.
  Sandbox fresh(other.path(), {"--refuse", refused_lot});
  write_file(u.csv, csv_refusing(1500, {}));
  ProcessResult resumed = run_lodestow(u.args(fresh, {"--resume"}));
  ASSERT_EQ(resumed.status, 0) << resumed.out;
  // Three rows would fit in one batch, yet two are expected: row 7 lies in the first thousand rows
  // of the file, 1200 and 1201 in the second.
  EXPECT_NE(resumed.out.find("Total items: 3, Total batches: 2\n"), std::string::npos) << resumed.out;
  EXPECT_EQ(as_set(fresh.received_keys()), (std::set<std::string>{key_of(7), key_of(1200), key_of(1201)}));
}

TEST(KeepGoing, AServiceThatRefusesEverythingStopsPastMaxRejects) {
  RefusingUpload u(2000, {});
  // Every row's lot begins with "L-".
  Sandbox sandbox(u.dir.path(), {"--refuse", "L-"});
  ProcessResult r = run_lodestow(u.args(sandbox, {"--max-rejects", "12", "--json"}), {}, false);
  EXPECT_EQ(r.status, 3) << r.err;
  // The limit of 12 is passed by the 13th refusal. Ten are shown one by one and the other three
  // only counted, which makes the 13 in the summary.
  EXPECT_EQ(count_of(r.err, " was refused: HTTP 400: "), 10u);
  EXPECT_NE(r.err.find("... and 3 more refused rows are listed in " + u.rejects + ".\n"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("The service refused more than 12 rows; the run stops.\n")) << r.err;
  const auto summary = nlohmann::json::parse(r.out);
  EXPECT_EQ(summary["status"], "failed");
  EXPECT_EQ(summary["rows_refused"], 13);
  std::string expected_rejects = header_line;
  // Rows 1 to 13 exactly: the halves are worked through from the front of the file, so the
  // earliest rows are the first to be singled out.
  for (std::size_t row = 1; row <= 13; ++row) expected_rejects += csv_row(row);
  EXPECT_EQ(read_file(u.rejects), expected_rejects) << "written also when the run stops";
  EXPECT_TRUE(sandbox.received_keys().empty());
  // Ten requests for the way down from 1000 rows to a single one, and two for each of the 13
  // refused rows: 36 at most.
  EXPECT_LE(upload_requests(sandbox), 10u + 2u * 13u);
}

TEST(KeepGoing, TooLargeBatchesAreHalvedWithoutKeepGoingAndASingleRowStillTooLargeFails) {
  TempDir dir;
  const std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(2500));
  // A batch of 1000 rows is about 60 kB: quarters fit.
  Sandbox sandbox(dir.path(), {"--max-body", "20000"});
  const std::vector<std::string> args = {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token};
  ProcessResult r = run_lodestow(args);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("2500 Items uploaded for processing."), std::string::npos) << r.out;
  const auto received = sandbox.received_keys();
  EXPECT_EQ(received.size(), 2500u);
  EXPECT_EQ(as_set(received).size(), 2500u);
  EXPECT_EQ(as_set(logged_keys(csv + ".log")).size(), 2500u);
  // Half a batch, 500 rows or about 30 kB, is still over the limit of 20000 bytes, so nothing
  // above 250 rows can have been applied.
  for (const auto& batch : sandbox.batches()) EXPECT_LE(batch["items"].size(), 250u);

  // One row alone larger than the service takes.
  std::string text = make_csv(1500);
  const std::string wide = "K0000001234,L-" + std::string(30000, 'w') + ",2027-01-15\n";
  // The old line is cut out by its length, newline included, so csv_row must match make_csv byte
  // for byte here.
  text.replace(text.find("K0000001234"), csv_row(1235).size(), wide);
  write_file(csv, text);
  // The log of the first upload still lies beside data.csv; --restart begins again instead of
  // going on from it.
  ProcessResult failed = run_lodestow({"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, "--restart"});
  EXPECT_EQ(failed.status, 3) << failed.out;
  // The range has shrunk to the one row, while the batch keeps its number 2 from before the
  // halving.
  EXPECT_NE(failed.out.find("Upload failed for batch 2 (rows 1235-1235): HTTP 413: "), std::string::npos) << failed.out;

  ProcessResult kept = run_lodestow(
      {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, "--restart", "--keep-going"});
  EXPECT_EQ(kept.status, 6) << kept.out;
  EXPECT_NE(kept.out.find("Row 1235 (line 1236) was refused: HTTP 413: "), std::string::npos) << kept.out;
  EXPECT_NE(kept.out.find("1 row was refused by the service; it is listed in " + dir.file("data.rejects.csv") + "."),
            std::string::npos)
      << kept.out;
  EXPECT_EQ(read_file(dir.file("data.rejects.csv")), header_line + wide);
}

TEST(KeepGoing, SeveralInFlightShareTheirPlacesWithTheHalves) {
  const std::set<std::size_t> refused = {3, 999, 2001, 4500, 4501, 6123, 7999, 8000};
  RefusingUpload u(8000, refused);
  // The delay keeps requests open long enough to overlap; batches 2, 4 and 6 have no refused row
  // and go through whole among the halves of the others.
  Sandbox sandbox(u.dir.path(), {"--refuse", refused_lot, "--delay-ms", "20"});
  ProcessResult r = run_lodestow(u.args(sandbox, {"--parallel", "4"}));
  ASSERT_EQ(r.status, 6) << r.out;
  std::string expected_rejects = header_line;
  for (std::size_t row : refused) expected_rejects += csv_row(row, true);
  // Answers may come back in any order with four in flight, but the rejects file has to be in row
  // order.
  EXPECT_EQ(read_file(u.rejects), expected_rejects);
  const auto received = sandbox.received_keys();
  EXPECT_EQ(received.size(), 8000u - refused.size());
  EXPECT_EQ(as_set(received), keys_but(8000, refused));
  EXPECT_EQ(as_set(logged_keys(u.log)), as_set(received));
  EXPECT_LE(sandbox.stats()["peak_in_flight"].get<int>(), 4);
  // The upper bound alone would also hold for a run that sent one request at a time; this one
  // proves there was overlap.
  EXPECT_GE(sandbox.stats()["peak_in_flight"].get<int>(), 2);
}

TEST(KeepGoing, CtrlCWhileHalvesAreInFlightKeepsEveryTakenHalf) {
  std::set<std::size_t> refused;
  // Rows 37, 287, 537 and so on to 7787: 32 rows, four in each batch of 1000. No batch is taken
  // whole, so whatever reaches the log comes from a half.
  for (std::size_t row = 37; row <= 8000; row += 250) refused.insert(row);
  RefusingUpload u(8000, refused);
  Sandbox sandbox(u.dir.path(), {"--refuse", refused_lot, "--delay-ms", "150"});
  BackgroundProcess client([&] {
    // The limit is far above the 32 refused rows, so that only the signal can stop the run early.
    auto args = u.args(sandbox, {"--parallel", "4", "--max-rejects", "1000"});
    args.insert(args.begin(), lodestow_binary());
    return args;
  }(), u.dir.file("client-output.txt"));
  // Halves are taken and recorded; stop while others are on the wire.
  for (int i = 0; i < 2000 && read_file(u.log).find("\"K0000") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(client.pid(), SIGINT);
  // 130 is the usual status for an end by Ctrl-C: 128 plus the number of SIGINT, 2.
  EXPECT_EQ(client.wait(), 130);
  const auto logged = as_set(logged_keys(u.log));
  ASSERT_FALSE(logged.empty());
  // Shows that the signal came before the end; after a finished upload the resume below would
  // prove nothing.
  EXPECT_LT(logged.size(), 8000u - refused.size());
  // Every half the sandbox took before the interruption was answered is in the log.
  for (const auto& key : logged) EXPECT_EQ(as_set(sandbox.received_keys()).count(key), 1u) << key;
  EXPECT_TRUE(file_exists(u.rejects)) << "written also at Ctrl-C";

  ProcessResult resumed = run_lodestow(u.args(sandbox, {"--parallel", "4", "--resume", "--max-rejects", "1000"}));
  ASSERT_EQ(resumed.status, 6) << resumed.out;
  // Counts both runs, as the sandbox stays up between them: a row applied in each would push the
  // size past 7968.
  const auto received = sandbox.received_keys();
  EXPECT_EQ(as_set(received), keys_but(8000, refused));
  EXPECT_EQ(received.size(), 8000u - refused.size())
      << "a half dropped at Ctrl-C came back with its key and was applied once";
  std::string expected_rejects = header_line;
  for (std::size_t row : refused) expected_rejects += csv_row(row, true);
  // Refused rows are not in the log, so the resumed run sends them again and its rejects file
  // lists all 32, also those refused before the interruption.
  EXPECT_EQ(read_file(u.rejects), expected_rejects);
}

}  // namespace
}  // namespace lodestow::testing
