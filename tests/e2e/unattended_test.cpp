// Runs without a person at a terminal (cron, CI, a script): the resume
// question answered in advance, credentials from the environment, the JSON
// summary, progress lines in a log; and what a person at a terminal still
// sees when standard output is redirected.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>
#include <ctime>
#include <regex>

#include "e2e/e2e_util.h"
#include "e2e/pseudo_terminal.h"
#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

const std::string resume_line =
    "Continue uploading using the logfile, previously uploaded items will not be processed.";
const std::string restart_line = "Delete logfile and proceed with full upload.";

// A progress log that lists the first n keys of make_csv.
std::string log_of_first(std::size_t n) {
  std::string log = "{\"posted_keys\": [";
  for (std::size_t i = 0; i < n; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "K%010zu", i);
    log += (i > 0 ? ", \"" : "\"") + std::string(key) + "\"";
  }
  return log + "]}";
}

std::size_t requests_to(const Sandbox& sandbox, const std::string& path) {
  return count_of(read_file(sandbox.output_path()), " " + path + " ");
}

TEST(Unattended, TheResumeQuestionAnsweredInAdvance) {
  struct Case {
    std::string flag;
    bool log_exists;
    std::string answer_line;  // shown after the log's block; empty: no block
    std::size_t rows_sent;
  };
  for (const Case& c : std::vector<Case>{
           {"--resume", true, resume_line, 1500},
           {"--restart", true, restart_line, 2500},
           {"--resume", false, "", 2500},
           {"--restart", false, "", 2500},
       }) {
    TempDir dir;
    Sandbox sandbox(dir.path());
    std::string csv = dir.file("data.csv");
    write_file(csv, make_csv(2500));
    if (c.log_exists) write_file(csv + ".log", log_of_first(1000));
    // Standard input is empty: a question asked would end the run.
    ProcessResult r = run_lodestow({"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, c.flag});
    std::string where = c.flag + (c.log_exists ? " with a log" : " without a log");
    ASSERT_EQ(r.status, 0) << where << r.out;
    EXPECT_EQ(r.out.find("What would you like to do?"), std::string::npos) << where;
    if (c.log_exists) {
      EXPECT_NE(r.out.find(" LOG FILE EXISTS: " + csv + ".log  (1000 rows already processed).\n\t r: run with "
                           "existing logfile\n\t d: delete logfile and process all items\n\t x: exit\n" +
                           std::string(55, '-') + "\n" + c.answer_line + "\nPosting batches"),
                std::string::npos)
          << where << r.out;
    } else {
      EXPECT_EQ(r.out.find("LOG FILE EXISTS"), std::string::npos) << where;
      EXPECT_EQ(r.out.find(resume_line), std::string::npos) << where;
      EXPECT_EQ(r.out.find(restart_line), std::string::npos) << where;
    }
    auto keys = sandbox.received_keys();
    EXPECT_EQ(keys.size(), c.rows_sent) << where;
    EXPECT_EQ(keys.back(), "K0000002499") << where;
    EXPECT_EQ(count_of(read_file(csv + ".log"), "\"K"), 2500u) << where;
  }

  // Both at once is a usage error: nothing is sent and the log is kept.
  TempDir dir;
  Sandbox sandbox(dir.path());
  std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(10));
  write_file(csv + ".log", log_of_first(3));
  ProcessResult r =
      run_lodestow({"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, "--resume", "--restart"}, {},
                   false);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Usage error: --resume and --restart exclude each other: give one (see lodestow --help)\n");
  EXPECT_EQ(read_file(csv + ".log"), log_of_first(3));
  EXPECT_EQ(requests_to(sandbox, "/api/v2/scm/upload/"), 0u);
}

TEST(Unattended, EndOfInputAtTheQuestionIsAUsageErrorThatSaysWhatToGiveInstead) {
  TempDir dir;
  Sandbox sandbox(dir.path());
  std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(20));
  write_file(csv + ".log", log_of_first(5));
  ProcessResult r = run_lodestow({"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token}, {}, false);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("What would you like to do?: \n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err,
            "Usage error: standard input ended at the question \"What would you like to do?\"; give --resume or "
            "--restart to answer it in advance.\n");
  EXPECT_EQ(read_file(csv + ".log"), log_of_first(5));
  EXPECT_EQ(requests_to(sandbox, "/api/v2/scm/upload/"), 0u);
}

TEST(Unattended, CredentialsFromTheEnvironmentStandInForAbsentOptions) {
  const std::string token = sandbox_token;
  const std::string email = sandbox_email;
  const std::string password = "env-Pa55word-never-shown";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> environment;
    bool logs_in_with_credentials;
  };
  std::vector<Case> cases = {
      {{}, {"LODESTOW_TOKEN=" + token}, false},
      {{}, {"LODESTOW_USER=" + email, "LODESTOW_PASSWORD=" + password}, true},
      {{"--user", email}, {"LODESTOW_PASSWORD=" + password}, true},
      {{"--password", password}, {"LODESTOW_USER=" + email}, true},
      // An option given wins over its variable.
      {{"--token", token}, {"LODESTOW_TOKEN=wrong-token-0123456789"}, false},
      {{"--user", email, "--password", password},
       {"LODESTOW_USER=nobody@example.com", "LODESTOW_PASSWORD=wrong-password"}, true},
      // E-mail and password on the command line choose that login over a token in the environment.
      {{"--user", email, "--password", password}, {"LODESTOW_TOKEN=" + token}, true},
      // All three variables: the token decides, and the banner shows it.
      {{}, {"LODESTOW_TOKEN=" + token, "LODESTOW_USER=" + email, "LODESTOW_PASSWORD=" + password}, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Sandbox sandbox(dir.path(), {"--password", password});
    std::string csv = dir.file("data.csv");
    write_file(csv, make_csv(3));
    std::vector<std::string> args = {"--csv", csv, "--server", sandbox.url(), "--verbose"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessRequest request = lodestow_request(args);
    request.environment.insert(request.environment.end(), c.environment.begin(), c.environment.end());
    ProcessResult r = run_process(request);
    std::string where = c.environment.front();
    ASSERT_EQ(r.status, 0) << where << r.out;
    EXPECT_EQ(requests_to(sandbox, "/api/v2/auth/login/"), c.logs_in_with_credentials ? 1u : 0u) << where;
    EXPECT_NE(r.out.find(c.logs_in_with_credentials ? " Logging in with credentials " + email + "\n"
                                                    : " Logging in with token sandbox-ua...\n"),
              std::string::npos)
        << where << r.out;
    EXPECT_NE(r.out.find(c.logs_in_with_credentials ? "\tUsername/token       " + email + "\n"
                                                    : "\tUsername/token       sandbox-ua...\n"),
              std::string::npos)
        << where << r.out;
    EXPECT_EQ(sandbox.received_keys().size(), 3u) << where;
    EXPECT_EQ(r.out.find(password), std::string::npos) << where;
    EXPECT_EQ(r.out.find(token.substr(0, 11)), std::string::npos) << where;
  }
}

// A person at a terminal with standard output sent to a file still sees
// the prompts; the file gets the results and not the questions.
TEST(Unattended, PromptsGoToTheTerminalWhenStandardOutputIsRedirected) {
  for (bool json : {false, true}) {
    TempDir dir;
    Sandbox sandbox(dir.path());
    std::string csv = dir.file("data.csv");
    write_file(csv, make_csv(3));
    std::vector<std::string> args = {lodestow_binary(), "--csv", csv, "--server", sandbox.url()};
    if (json) args.push_back("--json");
    PseudoTerminal terminal(args, {}, dir.file("out.txt"));
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.read_until("Email on the system: ")) << terminal.screen();
    terminal.type(std::string(sandbox_email) + "\n");
    ASSERT_TRUE(terminal.read_until("Your password: ")) << terminal.screen();
    terminal.type(std::string(sandbox_password) + "\n");
    EXPECT_EQ(terminal.finish(), 0) << terminal.screen();
    std::string out = read_file(dir.file("out.txt"));
    EXPECT_EQ(out.find("Email on the system"), std::string::npos) << out;
    EXPECT_EQ(out.find("Your password"), std::string::npos) << out;
    EXPECT_EQ(terminal.screen().find(sandbox_password), std::string::npos);
    if (json) {
      ASSERT_EQ(lines_of(out).size(), 1u) << out;
      EXPECT_EQ(nlohmann::json::parse(out)["status"], "completed");
      EXPECT_NE(terminal.screen().find("3 Items uploaded for processing."), std::string::npos);
    } else {
      EXPECT_NE(out.find("3 Items uploaded for processing.\n"), std::string::npos) << out;
    }
  }
}

TEST(Unattended, JsonSummaryForEveryWayARunEnds) {
  struct Case {
    std::string status;
    int exit_status;
    std::vector<std::string> extra_args;
    std::vector<std::string> sandbox_args;
    std::string csv;
    std::size_t logged_before;  // keys in a log that exists before the run, when > 0
    std::string input;
    nlohmann::json numbers;  // rows_checked, rows_skipped, rows_uploaded, codes_affected, batches_posted, requests
    bool uses_log;
    nlohmann::json failure;  // null, or the members expected (message: its start)
  };
  const std::string duplicate = "extended_id,batch\nK000000001,a\nK000000002,b\nK000000001,c\n";
  std::vector<Case> cases = {
      {"completed", 0, {"--resume"}, {}, make_csv(2500), 1000, "", {2500, 1000, 1500, 1500, 2, 2}, true, nullptr},
      {"declined", 0, {}, {}, make_csv(2500), 1000, "x\n", {2500, 0, 0, 0, 0, 0}, true, nullptr},
      // A file not fit to upload: the rows read up to the fault that ended
      // the check, the first fault line and how many there were.
      {"invalid", 1, {}, {}, duplicate + "K000000004,d\n", 0, "", {3, 0, 0, 0, 0, 0}, false,
       {{"message", "Invalid row 3. Key value K000000001 is a duplicate."}, {"faults", 1}}},
      {"invalid", 1, {"-m", "batch"}, {}, "extended_id,batch\nK000000001,\nK000000002,b\nK000000003,\n", 0, "",
       {3, 0, 0, 0, 0, 0}, false, {{"message", "Line 1 contains empty value in batch"}, {"faults", 2}}},
      {"invalid", 1, {}, {}, "extended_id,batch\nK000000001,a\nK1,b\nK000000003,c\n", 0, "", {2, 0, 0, 0, 0, 0},
       false, {{"message", "Invalid row 2. Key value is invalid/missing."}, {"faults", 1}}},
      {"invalid", 1, {}, {}, "extended_id,batch\nK000000001,a\n\"K000000002,b\n", 0, "", {2, 0, 0, 0, 0, 0}, false,
       {{"message", "Invalid row 2. A quoted value is not closed before the end of the file."}, {"faults", 1}}},
      // An answer too large still had a status.
      {"failed", 3, {}, {"--fault", "1:huge"}, make_csv(150), 0, "", {150, 0, 0, 0, 0, 1}, true,
       {{"message", "Upload failed for batch 1 (rows 1-150): "},
        {"batch", 1}, {"first_row", 1}, {"last_row", 150}, {"http_status", 200}}},
      {"failed", 3, {}, {"--fault", "1:huge-stream"}, make_csv(150), 0, "", {150, 0, 0, 0, 0, 1}, true,
       {{"message", "Upload failed for batch 1 (rows 1-150): "},
        {"batch", 1}, {"first_row", 1}, {"last_row", 150}, {"http_status", 200}}},
      {"failed", 3, {"--resume"}, {"--fault", "2:status:400"}, make_csv(2500), 500, "", {2500, 500, 1000, 1000, 1, 2},
       true,
       {{"message", "Upload failed for batch 2 (rows 1501-2500): HTTP 400: "},
        {"batch", 2}, {"first_row", 1501}, {"last_row", 2500}, {"http_status", 400}}},
      {"failed", 3, {}, {"--fault", "1:drop"}, make_csv(150), 0, "", {150, 0, 0, 0, 0, 1}, true,
       {{"message", "Upload failed for batch 1 (rows 1-150): "},
        {"batch", 1}, {"first_row", 1}, {"last_row", 150}, {"http_status", nullptr}}},
      // Nobody to answer the question: a usage error, not an interruption.
      {"usage", 2, {}, {}, make_csv(20), 5, "", {20, 0, 0, 0, 0, 0}, true,
       {{"message", "Usage error: standard input ended at the question \"What would you like to do?\"; give "
                    "--resume or --restart"}}},
      {"usage", 2, {"--bogus"}, {}, make_csv(2), 0, "", {0, 0, 0, 0, 0, 0}, false,
       {{"message", "Usage error: The following argument was not expected: --bogus"}}},
      {"log_error", 4, {"--logfile", "missing-folder/data.log"}, {}, make_csv(2), 0, "", {2, 0, 0, 0, 0, 0}, true,
       {{"message", "Could not write the progress log missing-folder/data.log"}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Sandbox sandbox(dir.path(), c.sandbox_args);
    std::string csv = dir.file("data.csv");
    write_file(csv, c.csv);
    if (c.logged_before > 0) write_file(csv + ".log", log_of_first(c.logged_before));
    std::vector<std::string> args = {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, "--json"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    ProcessRequest request = lodestow_request(args, c.input, false);
    request.cwd = dir.path();
    ProcessResult r = run_process(request);
    const std::string where = c.status + " " + std::to_string(c.exit_status);
    EXPECT_EQ(r.status, c.exit_status) << where << r.err;
    ASSERT_EQ(lines_of(r.out).size(), 1u) << where << r.out;
    ASSERT_EQ(r.out.back(), '\n') << where;
    nlohmann::ordered_json summary = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> names;
    for (const auto& [name, value] : summary.items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"status", "exit_status", "version", "started_at", "finished_at", "csv",
                                               "server", "rows_checked", "rows_skipped", "rows_changed",
                                               "rows_uploaded", "codes_affected", "batches_posted",
                                               "batches_repeated", "requests", "retries", "throttled",
                                               "progress_log", "seconds", "failure"}))
        << where;
    // A command line not understood names no file.
    const bool understood = c.extra_args != std::vector<std::string>{"--bogus"};
    EXPECT_EQ(summary["csv"], understood ? nlohmann::json(csv) : nlohmann::json()) << where;
    EXPECT_EQ(summary["server"], understood ? nlohmann::json(sandbox.url()) : nlohmann::json()) << where;
    EXPECT_EQ(summary["status"], c.status) << where;
    EXPECT_EQ(summary["exit_status"], c.exit_status) << where;
    nlohmann::json numbers = {summary["rows_checked"], summary["rows_skipped"], summary["rows_uploaded"],
                              summary["codes_affected"], summary["batches_posted"], summary["requests"]};
    EXPECT_EQ(numbers, c.numbers) << where;
    EXPECT_EQ(summary["batches_repeated"], 0) << where << ": every batch taken was applied for the first time";
    if (c.uses_log) {
      // A relative --logfile is named from the root: the run's folder is dir.
      std::string expected_log = c.extra_args.size() == 2 && c.extra_args[0] == "--logfile"
                                     ? dir.file(c.extra_args[1])
                                     : csv + ".log";
      EXPECT_EQ(summary["progress_log"], expected_log) << where;
    } else {
      EXPECT_TRUE(summary["progress_log"].is_null()) << where;
    }
    EXPECT_TRUE(summary["seconds"].is_number() && summary["seconds"].get<double>() >= 0) << where;
    const auto& failure = summary["failure"];
    if (c.failure.is_null()) {
      EXPECT_TRUE(failure.is_null()) << where << failure;
      continue;
    }
    ASSERT_TRUE(failure.is_object()) << where << r.out;
    EXPECT_EQ(failure.size(), c.failure.size()) << where << failure;
    for (const auto& [name, value] : c.failure.items()) {
      if (name == "message") {
        EXPECT_EQ(failure["message"].get<std::string>().rfind(value.get<std::string>(), 0), 0u) << where << failure;
        // The same line the run showed on standard error.
        EXPECT_NE(r.err.find(failure["message"].get<std::string>()), std::string::npos) << where << r.err;
      } else {
        EXPECT_EQ(failure[name], value) << where << name;
      }
    }
  }
}

// A crontab or unit file names the service once, in the environment; a
// --server on the command line still wins.
TEST(Unattended, LodestowServerStandsInForServer) {
  TempDir dir;
  Sandbox sandbox(dir.path());
  const std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(20));
  ProcessResult r = run_lodestow_in({"LODESTOW_SERVER=" + sandbox.url()}, {"--csv", csv, "--token", sandbox_token,
                                                                           "--json", "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["server"], sandbox.url());
  EXPECT_EQ(sandbox.received_keys().size(), 20u);

  const std::string nowhere = "http://127.0.0.1:" + std::to_string(unused_port());
  ProcessResult wins = run_lodestow_in({"LODESTOW_SERVER=" + nowhere},
                                       {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, "--json",
                                        "-q", "--restart"});
  EXPECT_EQ(wins.status, 0) << wins.err;
  EXPECT_EQ(nlohmann::json::parse(wins.out)["server"], sandbox.url());
}

// A dashboard gathers the lines of many hosts and folders: files are named
// from the root whatever the command line gave, and the service without
// its password.
TEST(Unattended, JsonNamesFilesFromTheRootAndTheServiceWithoutItsPassword) {
  TempDir dir;
  Sandbox sandbox(dir.path());
  write_file(dir.file("data.csv"), make_csv(20));
  std::filesystem::create_directory(dir.file("faults"));
  const std::string server = "http://ops:night-secret@127.0.0.1:" + std::to_string(sandbox.port());
  for (const bool dry_run : {true, false}) {
    std::vector<std::string> args = {"--csv", "data.csv", "--server", server, "--token", sandbox_token,
                                     "--report", "./faults/../report.csv", "--json"};
    if (dry_run) args.push_back("--dry-run");
    ProcessRequest request = lodestow_request(args, {}, false);
    request.cwd = dir.path();
    ProcessResult r = run_process(request);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto line = nlohmann::json::parse(r.out);
    EXPECT_EQ(line["csv"], dir.file("data.csv")) << line;
    EXPECT_EQ(line["report"], dir.file("report.csv")) << line;
    EXPECT_EQ(line["server"], "http://ops:***@127.0.0.1:" + std::to_string(sandbox.port())) << line;
    EXPECT_EQ(line["progress_log"], dry_run ? nlohmann::json() : nlohmann::json(dir.file("data.csv.log"))) << line;
    EXPECT_EQ(r.out.find("night-secret"), std::string::npos) << r.out;
  }
}

// A log file of nights: every line says when it was written, in UTC; the
// JSON line stays plain JSON, and tells when the run started and ended.
TEST(Unattended, TimestampsStartEveryConsoleLine) {
  TempDir dir;
  Sandbox sandbox(dir.path());
  std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(2000, "gtin"));
  write_file(csv + ".log", log_of_first(3));
  const std::regex stamped(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) .*)");
  auto now = [] {
    std::time_t t = std::time(nullptr);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return std::string(text);
  };
  const std::string before = now();
  ProcessResult r = run_lodestow({"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, "--key", "gtin",
                                  "--timestamps", "--verbose", "--json"},
                                 "r\n", false);
  const std::string after = now();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.err);
  ASSERT_GT(lines.size(), 30u) << r.err;
  for (const std::string& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, stamped)) << line;
    // RFC 3339 in UTC sorts as text.
    EXPECT_LE(before, match[1].str()) << line;
    EXPECT_LE(match[1].str(), after) << line;
  }
  // The lines the run always shows are there, behind their stamps.
  EXPECT_NE(r.err.find("Z  LOG FILE EXISTS: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Z What would you like to do?: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Z 1997 Items uploaded for processing.\n"), std::string::npos) << r.err;
  ASSERT_EQ(lines_of(r.out).size(), 1u) << r.out;
  const auto summary = nlohmann::json::parse(r.out);
  const std::string started = summary["started_at"];
  const std::string finished = summary["finished_at"];
  EXPECT_TRUE(std::regex_match(started + " ", stamped)) << started;
  EXPECT_TRUE(std::regex_match(finished + " ", stamped)) << finished;
  EXPECT_LE(before, started);
  EXPECT_LE(started, finished);
  EXPECT_LE(finished, after);
  EXPECT_EQ(summary["csv"], csv);
  EXPECT_EQ(lines_of(run_lodestow({"--version"}).out).front(), "Lodestow v" + summary["version"].get<std::string>());
  EXPECT_FALSE(summary.contains("report"));

  // Even a usage error's line.
  ProcessResult usage = run_lodestow({"--csv", csv, "--timestamps", "--bogus"}, {}, false);
  EXPECT_EQ(usage.status, 2);
  ASSERT_EQ(lines_of(usage.err).size(), 1u) << usage.err;
  EXPECT_TRUE(std::regex_match(lines_of(usage.err)[0], stamped)) << usage.err;
}

TEST(Unattended, ProgressLinesWithoutATerminal) {
  TempDir dir;
  Sandbox sandbox(dir.path());
  std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(2000, "gtin"));
  ProcessResult r =
      run_lodestow({"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, "--key", "gtin"}, {}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  // 20 batches: a line at every tenth, that is every second batch.
  std::vector<std::string> lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 11u) << r.err;
  EXPECT_EQ(lines[0], "Posting 20 batches");
  const std::regex shape(R"(Posted (\d+)/20 batches, (\d+)/2000 rows, \d+ rows/s, \d\d:\d\d left)");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, shape)) << lines[i];
    EXPECT_EQ(match[1], std::to_string(2 * i));
    EXPECT_EQ(match[2], std::to_string(200 * i));
  }
  EXPECT_EQ(r.err.find('\r'), std::string::npos);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
}

// Colour and redrawing on a terminal, unless NO_COLOR or TERM=dumb says no.
TEST(Unattended, ColourOnlyWhereTheTerminalWantsIt) {
  struct Case {
    std::vector<std::string> environment;
    bool colour;
    bool redraw;
  };
  for (const Case& c : std::vector<Case>{
           {{"TERM=xterm", "NO_COLOR="}, true, true},
           {{"TERM=xterm", "NO_COLOR=1"}, false, true},
           {{"TERM=dumb", "NO_COLOR="}, false, false},
       }) {
    TempDir dir;
    Sandbox sandbox(dir.path());
    std::string csv = dir.file("data.csv");
    write_file(csv, make_csv(3));
    PseudoTerminal terminal(
        {lodestow_binary(), "--csv", csv, "--server", sandbox.url(), "--token", sandbox_token}, c.environment);
    ASSERT_TRUE(terminal.started());
    EXPECT_EQ(terminal.finish(), 0) << terminal.screen();
    const std::string& screen = terminal.screen();
    std::string where = c.environment[0] + " " + c.environment[1];
    EXPECT_NE(screen.find("3 Items uploaded for processing."), std::string::npos) << where << screen;
    EXPECT_EQ(screen.find("\x1b[32m") != std::string::npos, c.colour) << where << screen;
    EXPECT_EQ(screen.find("\r\x1b[K") != std::string::npos, c.redraw) << where << screen;
  }
}

}  // namespace
}  // namespace lodestow::testing
