// What makes the command pleasant to live with: --quiet for cron mails, and
// "Did you mean ...?" for a mistyped option.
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

TEST(Quiet, WithJsonStandardErrorHoldsTheSummaryAlone) {
  TempDir dir;
  Sandbox sandbox(dir.path());
  const std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(2500));
  ProcessResult r =
      run_lodestow({"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, "-q", "--json"}, {}, false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, summary);
  EXPECT_EQ(nlohmann::json::parse(r.out)["status"], "completed");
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
