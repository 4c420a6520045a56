// What makes the command pleasant to live with: --quiet for cron mails,
// "Did you mean ...?" for a mistyped option or column name, and hints that
// fit the run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/e2e_util.h"
#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

const std::string summary_rule(71, '~');
const std::string summary = summary_rule + "\n2500 Items uploaded for processing.\n2500 Codes affected by this upload.\n" +
                            summary_rule + "\n";

TEST(Quiet, AnUploadShowsTheSummaryAlone) {
  for (const char* flag : {"-q", "--quiet"}) {
    TempDir dir;
    Sandbox sandbox(dir.path());
    const std::string csv = dir.file("data.csv");
    write_file(csv, make_csv(2500));
    ProcessResult r = run_lodestow({"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, flag}, {},
                                   false);
    EXPECT_EQ(r.status, 0) << flag << r.err;
    EXPECT_EQ(r.out, summary) << flag;
    EXPECT_EQ(r.err, "") << flag;
    EXPECT_EQ(sandbox.received_keys().size(), 2500u) << flag;
  }
}

TEST(Quiet, QuestionsFaultsAndFailuresStay) {
  TempDir dir;
  Sandbox sandbox(dir.path(), {"--fault", "2:status:400"});
  const std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(2500));
  write_file(csv + ".log", "{\"posted_keys\": [\"K0000000000\"]}");
  ProcessResult r =
      run_lodestow({"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, "--quiet"}, "r\n", true);
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_EQ(r.out.find("Running utility with these settings"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Posting batches of"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Posted "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" LOG FILE EXISTS: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("What would you like to do?: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Upload failed for batch 2 (rows "), std::string::npos) << r.out;

  write_file(dir.file("bad.csv"), "extended_id,batch\nK000000001,a\nK000000001,b\n");
  ProcessResult invalid = run_lodestow({"--csv", dir.file("bad.csv"), "--dry-run", "-q"}, {}, true);
  EXPECT_EQ(invalid.status, 1);
  EXPECT_NE(invalid.out.find("Invalid row 2. Key value K000000001 is a duplicate."), std::string::npos)
      << invalid.out;
  EXPECT_EQ(invalid.out.find("Running utility"), std::string::npos) << invalid.out;
}

// A nightly job: standard output is the JSON line alone, appended to a file
// of them; standard error is what reaches a person, and a clean night
// writes nothing there.
TEST(Quiet, WithJsonACleanNightWritesNothingToStandardError) {
  TempDir dir;
  Sandbox sandbox(dir.path());
  const std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(2500));
  write_file(csv + ".log", "{\"posted_keys\": [\"K0000000000\"]}");
  const std::vector<std::string> nightly = {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token,
                                            "-q", "--json"};
  for (const char* answer : {"--resume", "--restart"}) {
    std::vector<std::string> args = nightly;
    args.push_back(answer);
    ProcessResult r = run_lodestow(args, {}, false);
    EXPECT_EQ(r.status, 0) << answer << r.err;
    EXPECT_EQ(r.err, "") << answer;
    ASSERT_EQ(lines_of(r.out).size(), 1u) << answer << r.out;
    EXPECT_EQ(nlohmann::json::parse(r.out)["status"], "completed") << answer;
  }
  // A clean file checked only, and one checked with a report, say nothing either.
  for (const std::vector<std::string>& more : {std::vector<std::string>{"--dry-run"},
                                               std::vector<std::string>{"--dry-run", "--report", dir.file("r.csv")}}) {
    std::vector<std::string> args = nightly;
    args.insert(args.end(), more.begin(), more.end());
    ProcessResult r = run_lodestow(args, {}, false);
    EXPECT_EQ(r.status, 0) << more.size() << r.err;
    EXPECT_EQ(r.err, "") << more.size();
    EXPECT_EQ(nlohmann::json::parse(r.out)["status"], "completed") << more.size();
  }
}

// A service that asked for fewer requests and then took every batch: a
// night that recovered by itself, so nothing for cron to mail. The summary
// line counts what was held back.
TEST(Quiet, WithJsonANightThatRecoveredWritesNothingToStandardError) {
  struct Case {
    std::string fault;
    std::string parallel;
    std::size_t throttled;
  };
  for (const Case& c : std::vector<Case>{
           {"1:busy:3", "1", 3}, {"2:throttle:2", "1", 2}, {"key=K0000001000:busy:3", "3", 3}}) {
    TempDir dir;
    Sandbox sandbox(dir.path(), {"--fault", c.fault});
    const std::string csv = dir.file("data.csv");
    write_file(csv, make_csv(2500));
    ProcessResult r = run_lodestow({"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, "-q",
                                    "--json", "--parallel", c.parallel},
                                   {}, false);
    EXPECT_EQ(r.status, 0) << c.fault << r.err;
    EXPECT_EQ(r.err, "") << c.fault;
    ASSERT_EQ(lines_of(r.out).size(), 1u) << c.fault << r.out;
    const auto line = nlohmann::json::parse(r.out);
    EXPECT_EQ(line["status"], "completed") << c.fault;
    EXPECT_EQ(line["throttled"], c.throttled) << c.fault << line;
    EXPECT_EQ(line["retries"], 0) << c.fault << line;
    EXPECT_EQ(sandbox.received_keys().size(), 2500u) << c.fault;
  }
}

TEST(Quiet, WithJsonWhatFailedReachesStandardError) {
  TempDir dir;
  Sandbox sandbox(dir.path(), {"--refuse", "BAD-LOT"});
  const std::string csv = dir.file("data.csv");
  std::string text = make_csv(150, "gtin");
  const std::string refused_row = "K0000000042,L-42,";
  text.replace(text.find(refused_row), refused_row.size(), "K0000000042,BAD-LOT,");
  write_file(csv, text);
  const std::vector<std::string> nightly = {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token,
                                            "--key", "gtin", "-q", "--json", "--resume"};
  // Refused rows: the summary and the refused row's line; standard output
  // keeps the JSON line alone.
  std::vector<std::string> args = nightly;
  args.push_back("--keep-going");
  ProcessResult partial = run_lodestow(args, {}, false);
  EXPECT_EQ(partial.status, 6) << partial.err;
  ASSERT_EQ(lines_of(partial.out).size(), 1u) << partial.out;
  EXPECT_EQ(nlohmann::json::parse(partial.out)["status"], "partial");
  EXPECT_NE(partial.err.find("Row 43 (line 44) was refused: HTTP 400: "), std::string::npos) << partial.err;
  EXPECT_NE(partial.err.find(summary_rule + "\n149 Items uploaded for processing.\n"), std::string::npos)
      << partial.err;
  EXPECT_NE(partial.err.find("1 row was refused by the service; it is listed in "), std::string::npos) << partial.err;

  // A failed upload: its line, and what would have let the run go on.
  std::remove((csv + ".log").c_str());
  ProcessResult failed = run_lodestow(nightly, {}, false);
  EXPECT_EQ(failed.status, 3) << failed.err;
  ASSERT_EQ(lines_of(failed.out).size(), 1u) << failed.out;
  const std::vector<std::string> lines = lines_of(failed.err);
  ASSERT_EQ(lines.size(), 2u) << failed.err;
  EXPECT_TRUE(lines[0].starts_with("Upload failed for batch 1 (rows 1-100): HTTP 400: ")) << failed.err;
  EXPECT_TRUE(lines[0].ends_with(" (row 43, line 44 of " + csv + ").")) << failed.err;
  EXPECT_EQ(lines[1], "--keep-going sets refused rows aside in a file and goes on with the rest.");
}

// "Line 823 of the batch" is a row of the file that the failure line names,
// as the operator's editor counts it.
TEST(Hints, ARefusedRowIsNamedByItsPlaceInTheFile) {
  TempDir dir;
  Sandbox sandbox(dir.path(), {"--refuse", "BAD-LOT"});
  const std::string csv = dir.file("data.csv");
  std::string text = make_csv(2500);
  const std::string refused_row = "K0000001822,L-76,";
  text.replace(text.find(refused_row), refused_row.size(), "K0000001822,BAD-LOT,");
  // An empty line before it: skipped, not a row, but a line of the file.
  text.insert(text.find("K0000000500,"), "\n");
  write_file(csv, text);
  ProcessResult r = run_lodestow({"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, "--json"}, {},
                                 false);
  EXPECT_EQ(r.status, 3) << r.err;
  const std::string failure =
      "Upload failed for batch 2 (rows 1001-2000): HTTP 400: {\"detail\":\"Line 823 of the batch: the value of "
      "\\\"batch\\\" is refused\"} (row 1823, line 1825 of " + csv + ").";
  EXPECT_NE(r.err.find("\n" + failure + "\n--keep-going sets refused rows aside in a file and goes on with the "
                       "rest.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(count_of(r.err, "--keep-going"), 1u) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["failure"]["message"], failure);

  // With --keep-going the row is set aside, and no hint is needed.
  std::remove((csv + ".log").c_str());
  ProcessResult kept = run_lodestow(
      {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, "--keep-going", "--resume"}, {}, true);
  EXPECT_EQ(kept.status, 6) << kept.out;
  EXPECT_NE(kept.out.find("Row 1823 (line 1825) was refused: HTTP 400: "), std::string::npos) << kept.out;
  EXPECT_EQ(kept.out.find("--keep-going sets"), std::string::npos) << kept.out;
}

// -q with the answer given in advance: neither the question nor its answer
// is shown (they would be mailed every night); asked, the question stays.
TEST(Quiet, AnAnswerGivenInAdvanceShowsNoQuestion) {
  for (const char* answer : {"--resume", "--restart"}) {
    TempDir dir;
    Sandbox sandbox(dir.path());
    const std::string csv = dir.file("data.csv");
    write_file(csv, make_csv(2500));
    write_file(csv + ".log", "{\"posted_keys\": []}");
    ProcessResult r =
        run_lodestow({"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, "-q", answer}, {}, false);
    EXPECT_EQ(r.status, 0) << answer << r.err;
    EXPECT_EQ(r.out, summary) << answer;
    EXPECT_EQ(r.err, "") << answer;
  }
}

TEST(DidYouMean, AMandatoryNameOrKeyThatIsNoColumnNamesTheOneMeant) {
  TempDir dir;
  const std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(3));
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // the output after the banner, standard error merged in order
  };
  for (const Case& c : std::vector<Case>{
           {{"-m", "Batch"},
            "Batch is not a column of the header (did you mean batch?)\n"
            "Line 1 contains empty value in Batch\nLine 2 contains empty value in Batch\n"
            "Line 3 contains empty value in Batch\nPlease correct the mistake(s) then re-upload.\n"},
           // Once, before the first row's line, for every name that is no column.
           {{"-m", "expiry", "-m", "lot", "-m", "bacth", "-m", "lot"},
            "lot is not a column of the header.\nbacth is not a column of the header (did you mean batch?)\n"
            "Line 1 contains empty value in lot\nLine 1 contains empty value in bacth\n"
            "Line 1 contains empty value in lot\nLine 2 contains empty value in lot\n"
            "Line 2 contains empty value in bacth\nLine 2 contains empty value in lot\n"
            "Line 3 contains empty value in lot\nLine 3 contains empty value in bacth\n"
            "Line 3 contains empty value in lot\nPlease correct the mistake(s) then re-upload.\n"},
           // The key's own line, then the header's names and the one meant.
           // A fault of the header is the only one: no hint of a report.
           {{"--key", "Extended_ID"},
            "The csv header row doesn't contain your key: Extended_ID\n"
            "The header's names: extended_id, batch, expiry (did you mean extended_id?)\n"},
           {{"--key", "gtin"},
            "The csv header row doesn't contain your key: gtin\nThe header's names: extended_id, batch, expiry.\n"},
       }) {
    std::vector<std::string> args = {"--csv", csv, "--dry-run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = run_lodestow(args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    const std::string hint = c.args[0] == "--key" ? "" : "--report FILE lists every fault of the file in one pass.\n";
    EXPECT_EQ(after_banner(r.out), c.expected + hint) << c.args[1];
  }
  // A header without rows reports no empty value, and says nothing of the name.
  write_file(csv, "extended_id,batch\n");
  ProcessResult header_only = run_lodestow({"--csv", csv, "--dry-run", "-m", "Batch"});
  EXPECT_EQ(header_only.status, 0) << header_only.out;
  EXPECT_EQ(after_banner(header_only.out), "0 rows are fit to upload.\n");
}

// The console stops at its first fault; one line says how to see them all.
TEST(Hints, AFaultyFileSaysThatTheReportListsEveryFault) {
  TempDir dir;
  const std::string csv = dir.file("data.csv");
  const std::string hint = "--report FILE lists every fault of the file in one pass.\n";
  write_file(csv, "extended_id,batch\nK000000001,a\nK000000001,b\nK1,c\nK000000004,\n");
  ProcessResult r = run_lodestow({"--csv", csv, "--dry-run", "-m", "batch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(after_banner(r.out), "Invalid row 2. Key value K000000001 is a duplicate.\n" + hint);

  write_file(csv, "extended_id,batch\nK000000001,a\nK000000002,\n");
  r = run_lodestow({"--csv", csv, "--dry-run", "-m", "batch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(after_banner(r.out),
            "Line 2 contains empty value in batch\nPlease correct the mistake(s) then re-upload.\n" + hint);

  // Given --report, the count line takes its place; a clean file gets no hint.
  r = run_lodestow({"--csv", csv, "--dry-run", "-m", "batch", "--report", dir.file("faults.csv")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(count_of(r.out, "--report FILE"), 0u) << r.out;
  r = run_lodestow({"--csv", csv, "--dry-run"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(count_of(r.out, "--report FILE"), 0u) << r.out;
}

// With --report the console counts every fault of the file, and so does the
// JSON line, which names the report.
TEST(Hints, JsonAfterAFailedCheckCountsWhatTheConsoleCounted) {
  TempDir dir;
  const std::string csv = dir.file("data.csv");
  std::string text = "extended_id,batch\n";
  for (int i = 1; i <= 9; ++i) text += "K00000000" + std::to_string(i) + ",\n";
  write_file(csv, text + "K1,x\n");
  const std::string report = dir.file("faults.csv");
  ProcessResult r = run_lodestow({"--csv", csv, "--dry-run", "-m", "batch", "--report", report, "--json"}, {}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("10 faults in 10 rows; every one is listed in " + report + "."), std::string::npos) << r.err;
  const auto line = nlohmann::json::parse(r.out);
  EXPECT_EQ(line["report"], report);
  EXPECT_EQ(line["rows_checked"], 10);
  EXPECT_EQ(line["failure"]["faults"], 10);
  EXPECT_EQ(line["failure"]["rows_with_faults"], 10);
  EXPECT_EQ(line["failure"]["message"], "Line 1 contains empty value in batch");
}

// A mistyped -m reports every row. Under --quiet a mail stays short: 20
// lines of a kind, then one line that counts the rest; without --quiet every
// line stays, and --json counts them all either way.
TEST(Quiet, AMistypedMandatoryNameIsToldInTwentyLinesAndACount) {
  TempDir dir;
  const std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(1520));
  ProcessResult quiet = run_lodestow({"--csv", csv, "--dry-run", "-q", "-m", "bacth", "--json"}, {}, false);
  EXPECT_EQ(quiet.status, 1);
  const std::vector<std::string> lines = lines_of(quiet.err);
  ASSERT_EQ(lines.size(), 23u) << quiet.err;
  EXPECT_EQ(lines[0], "bacth is not a column of the header (did you mean batch?)");
  EXPECT_EQ(lines[1], "Line 1 contains empty value in bacth");
  EXPECT_EQ(lines[20], "Line 20 contains empty value in bacth");
  EXPECT_EQ(lines[21], "... and 1,500 more lines like these (empty value in bacth); --report FILE lists them all.");
  EXPECT_EQ(lines[22], "Please correct the mistake(s) then re-upload.");
  EXPECT_EQ(nlohmann::json::parse(quiet.out)["failure"]["faults"], 1521) << quiet.out;

  ProcessResult whole = run_lodestow({"--csv", csv, "--dry-run", "-m", "bacth"}, {}, false);
  EXPECT_EQ(whole.status, 1);
  EXPECT_EQ(count_of(whole.err, "contains empty value in bacth"), 1520u);
  EXPECT_EQ(whole.err.find("more lines like these"), std::string::npos);
}

TEST(DidYouMean, AnUnknownOptionCloseToARealOneNamesIt) {
  for (const auto& [given, expected] : std::vector<std::pair<std::string, std::string>>{
           {"--dryrun", "--dry-run"}, {"--quite", "--quiet"}, {"--tokenfile", "--token-file"}, {"--jsno", "--json"}}) {
    ProcessResult r = run_lodestow({"--csv", "data.csv", given}, {}, false);
    EXPECT_EQ(r.status, 2) << given;
    EXPECT_EQ(r.out, "") << given;
    EXPECT_EQ(r.err, "Usage error: The following argument was not expected: " + given + ". Did you mean " +
                         expected + "? (see lodestow --help)\n");
  }
}

}  // namespace
}  // namespace lodestow::testing
