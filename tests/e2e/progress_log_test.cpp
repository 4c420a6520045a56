#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "e2e/e2e_util.h"
#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

const std::string dialogue_head = std::string(56, '-') + "\n LOG FILE EXISTS: ";

struct LogRun {
  TempDir dir;
  Sandbox sandbox{dir.path()};
  std::string csv = dir.file("data.csv");
  std::string log = dir.file("progress.json");

  ProcessResult run(const std::string& input = {}, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token,
                                     "--logfile", log};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_lodestow(args, input);
  }
};

TEST(ProgressLog, FreshLogIsWrittenBeforeAnyRequestEvenWithNothingToPost) {
  LogRun t;
  write_file(t.csv, "extended_id,batch\n");
  ProcessResult r = t.run();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(t.log), "{\"posted_keys\": []}");
  EXPECT_EQ(r.out.find("LOG FILE EXISTS"), std::string::npos);
  EXPECT_NE(r.out.find("\tLog File             " + t.log + "\n"), std::string::npos);
}

TEST(ProgressLog, KeysAreStoredAsAsciiAndStillMatchOnTheNextRun) {
  LogRun t;
  write_file(t.csv, "gtin,n\nM\xC3\xBC" "ller,1\n\xF0\x9F\x98\x80x,2\nplain \"q\" \\,3\n");
  ASSERT_EQ(t.run({}, {"--key", "gtin"}).status, 0);
  EXPECT_EQ(read_file(t.log),
            "{\"posted_keys\": [\"M\\u00fcller\", \"\\ud83d\\ude00x\", \"plain \\\"q\\\" \\\\\"]}");
  ProcessResult again = t.run("r\n", {"--key", "gtin"});
  EXPECT_NE(again.out.find("Total items: 0, Total batches: 0\n"), std::string::npos) << again.out;
  EXPECT_EQ(t.sandbox.batches().size(), 1u);
}

TEST(ProgressLog, DialogueAnswers) {
  const std::string three_keys = "{\"posted_keys\": [\"K0000000000\", \"K0000000001\", \"K0000000002\"]}";
  struct Case {
    std::string input;
    int status;
    std::string confirmation;
    std::size_t rows_sent;
  };
  for (const Case& c : std::vector<Case>{
           {"r\n", 0, "Continue uploading using the logfile, previously uploaded items will not be processed.\n", 2},
           {"R\n", 0, "Continue uploading using the logfile, previously uploaded items will not be processed.\n", 2},
           {"d\n", 0, "Delete logfile and proceed with full upload.\n", 5},
           {"\n\nD\n", 0, "Delete logfile and proceed with full upload.\n", 5},
           {"x\n", 0, "Exit script, no changes will be made to your data.\n", 0},
           {"run\n", 0, "Exit script, no changes will be made to your data.\n", 0},
           {" r\n", 0, "Exit script, no changes will be made to your data.\n", 0},
           {"q\n", 0, "Exit script, no changes will be made to your data.\n", 0},
           {"", 2, "", 0},
       }) {
    LogRun t;
    write_file(t.csv, make_csv(5));
    write_file(t.log, three_keys);
    ProcessResult r = t.run(c.input);
    EXPECT_EQ(r.status, c.status) << c.input;
    std::string expected_dialogue = dialogue_head + t.log + "  (3 rows already processed).\n" +
                                    "\t r: run with existing logfile\n\t d: delete logfile and process all items\n"
                                    "\t x: exit\n" + std::string(55, '-') + "\nWhat would you like to do?: ";
    EXPECT_NE(r.out.find(expected_dialogue + (c.input.starts_with("\n") ? "What would you like to do?: " : "")),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(c.confirmation), std::string::npos) << c.input;
    EXPECT_EQ(t.sandbox.received_keys().size(), c.rows_sent) << c.input;
    if (c.rows_sent == 0) {
      EXPECT_EQ(read_file(t.log), three_keys) << c.input;
    }
  }
}

TEST(ProgressLog, UnreadableLogsAreReplacedWithoutAQuestion) {
  for (const std::string& content : {std::string("not json"), std::string("[\"K0000000000\"]"),
                                     std::string("{\"keys\": []}"), std::string("{\"posted_keys\": [1]}"),
                                     std::string("{\"posted_keys\": \"K\"}"), std::string("\xFF\xFE")}) {
    LogRun t;
    write_file(t.csv, make_csv(2));
    write_file(t.log, content);
    ProcessResult r = t.run();
    EXPECT_EQ(r.status, 0) << content;
    EXPECT_NE(r.out.find("Could not read logfile, using empty log.\n"), std::string::npos) << content;
    EXPECT_EQ(r.out.find("What would you like to do?"), std::string::npos);
    EXPECT_EQ(t.sandbox.received_keys().size(), 2u);
  }
}

TEST(ProgressLog, OtherMembersAreKeptThroughEveryRewrite) {
  LogRun t;
  write_file(t.csv, make_csv(2500));
  write_file(t.log, "{\"note\":\"caf\\u00e9\",\"posted_keys\":[\"K0000000000\"],\"meta\":{\"n\":[1,2.5,null]}}");
  ProcessResult r = t.run("r\n", {"--verbose"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(" writing log_data (3) to the logfile \n"), std::string::npos);
  std::string log = read_file(t.log);
  EXPECT_EQ(log.substr(0, 60), "{\"note\": \"caf\\u00e9\", \"posted_keys\": [\"K0000000000\", \"K00000");
  EXPECT_EQ(log.substr(log.size() - 46), "\"K0000002499\"], \"meta\": {\"n\": [1, 2.5, null]}}");
  EXPECT_EQ(t.sandbox.received_keys().size(), 2499u);
}

TEST(ProgressLog, ALogThatCannotBeWrittenEndsWithStatusFourAndKeepsTheOldOne) {
  LogRun t;
  write_file(t.csv, make_csv(2500));
  auto run_with_file_size_limit = [&](long bytes) {
    ProcessRequest request;
    request.args = {lodestow_binary(), "--csv", t.csv, "--server", t.sandbox.url(), "--token", sandbox_token,
                 "--logfile", t.log};
    request.file_size_limit = bytes;
    request.merge_output = true;
    return run_process(request);
  };
  // Preparation: the first write is already beyond the limit.
  ProcessResult r = run_with_file_size_limit(10);
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_NE(r.out.find("Could not write the progress log " + t.log + ": File too large"), std::string::npos) << r.out;
  EXPECT_FALSE(file_exists(t.log));
  EXPECT_EQ(t.sandbox.batches().size(), 0u);
  // Mid-run: the files grow past the limit at the second batch (the record
  // of sends, which holds each batch's body, first).
  r = run_with_file_size_limit(220000);
  EXPECT_EQ(r.status, 4) << r.out;
  std::string log = read_file(t.log);
  EXPECT_EQ(log.substr(log.size() - 15), "\"K0000000999\"]}") << "the previous complete log stays";
  EXPECT_FALSE(file_exists(t.log + ".tmp"));
}

}  // namespace
}  // namespace lodestow::testing

namespace lodestow::testing {
namespace {

// A folder the log cannot be written in: read-only for an ordinary user;
// root writes anywhere, so there the log's folder is a plain file instead.
TEST(ProgressLog, AnUnwritableFolderEndsWithStatusFourBeforeAnythingIsSent) {
  TempDir dir;
  Sandbox sandbox(dir.path());
  std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(5));
  std::string log;
  if (geteuid() == 0) {
    write_file(dir.file("not-a-folder"), "");
    log = dir.file("not-a-folder/progress.log");
  } else {
    std::filesystem::create_directory(dir.file("locked"));
    log = dir.file("locked/progress.log");
    write_file(log, "{\"posted_keys\": [\"K0000000000\"]}");
    std::filesystem::permissions(dir.file("locked"), std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_exec);
  }
  ProcessResult r = run_lodestow({"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, "--logfile",
                                  log},
                                 "r\n");
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_NE(r.out.find("Could not write the progress log " + log + ": "), std::string::npos) << r.out;
  EXPECT_EQ(sandbox.batches().size(), 0u);
  if (geteuid() != 0) {
    EXPECT_EQ(read_file(log), "{\"posted_keys\": [\"K0000000000\"]}");
  }
}

}  // namespace
}  // namespace lodestow::testing

namespace lodestow::testing {
namespace {

std::string log_of_keys(std::size_t first, std::size_t count) {
  std::string text = "{\"posted_keys\": [";
  for (std::size_t i = first; i < first + count; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "K%010zu", i);
    text += std::string(i > first ? ", " : "") + "\"" + key + "\"";
  }
  return text + "]}";
}

TEST(ProgressLog, ALogCutShortIsRecoveredAndResumedWithTheRowsItDoesNotList) {
  TempDir dir;
  Sandbox sandbox(dir.path());
  const std::string csv = dir.file("data.csv");
  const std::string log = csv + ".log";
  write_file(csv, make_csv(12));
  const std::string four = log_of_keys(0, 4);
  write_file(log, four.substr(0, four.size() - 8));  // inside the fourth key
  ProcessResult r = run_lodestow({"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token}, "r\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("The progress log was cut short; its 3 complete entries are kept.\n" +
                       std::string(56, '-') + "\n LOG FILE EXISTS: " + log + "  (3 rows already processed).\n"),
            std::string::npos)
      << r.out;
  std::vector<std::string> sent = sandbox.received_keys();
  ASSERT_EQ(sent.size(), 9u);
  EXPECT_EQ(sent.front(), "K0000000003");
  EXPECT_EQ(read_file(log), log_of_keys(0, 12));
}

// The file size limit stops the run inside its second append. The log then
// lists the first batch, and the next run sends the rest: the batch that was
// taken but not recorded again (dropped by the sandbox as a repeat), and
// every other row once.
TEST(ProgressLog, AFileSizeLimitInsideAnAppendEndsWithStatusFourAndTheNextRunCompletes) {
  TempDir dir;
  Sandbox sandbox(dir.path());
  const std::string csv = dir.file("data.csv");
  const std::string log = csv + ".log";
  write_file(csv, make_csv(2500));
  const std::size_t after_first_batch = log_of_keys(0, 1000).size();
  const std::size_t after_second_batch = log_of_keys(0, 2000).size();
  ProcessRequest request;
  request.args = {lodestow_binary(), "--csv", csv, "--server", sandbox.url(), "--token", sandbox_token};
  request.file_size_limit = static_cast<long>((after_first_batch + after_second_batch) / 2);
  request.merge_output = true;
  ProcessResult r = run_process(request);
  EXPECT_EQ(r.status, 4) << r.out;
  // The record of sends, which holds each batch's body, is larger than the
  // log and meets the limit first, before the batch leaves.
  EXPECT_NE(r.out.find("Could not write the record of sends " + log + ".sends: File too large"), std::string::npos)
      << r.out;

  ProcessResult resumed = run_lodestow({"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token}, "r\n");
  EXPECT_EQ(resumed.status, 0) << resumed.out;
  EXPECT_EQ(read_file(log), log_of_keys(0, 2500));
  std::vector<std::string> applied = sandbox.received_keys();
  EXPECT_EQ(applied.size(), 2500u);
}

}  // namespace
}  // namespace lodestow::testing
