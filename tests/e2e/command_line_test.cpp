/*
 * Runs the built program as a child process and checks its exit status and the text it prints,
 * from the help and version texts through usage errors, the banner and the login prompts to a
 * refused login. Tests that need a service start a Sandbox in a TempDir and point --server at it;
 * the others end before any upload. The statuses expected are 0 for success, 2 for a mistake of
 * the command line and 3 for a failed login. Wherever a test reads r.err, it passes false as the
 * third argument of run_lodestow.
 */
#include <gtest/gtest.h>

#include <regex>

#include "e2e/e2e_util.h"
#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

TEST(CommandLine, HelpListsEveryOptionWithItsText) {
  ProcessResult r = run_lodestow({"--help"});
  EXPECT_EQ(r.status, 0);
  // With a start position of 0, rfind can match only at index 0, so the result 0 means that the
  // output begins with this text.
  EXPECT_EQ(r.out.rfind("Lodestow v2.0.2\n\nThis script uploads SCM data from a csv file to the Corvane server.\n(default: ",
                        0),
            0u);
  EXPECT_NE(r.out.find("For documentation and support visit: "), std::string::npos);
  // Each text must occur unbroken, so a help line that wrapped inside one of them would fail here.
  for (const char* text : {"--csv", "Specify the path to a valid *.csv file.", "--logfile",
                           "Logs the uploaded items. Default=<csv file>.log", "--server", "API server to connect to",
                           "--user", "Your registered email on the system.", "--password",
                           "Password (ignored if <token> is used)", "--token",
                           "Alternative to user/pass, you can use a UAT token to authenticate.", "--key",
                           "Specify the data_key the csv file uses for code lookup. Default=\"extended_id\"",
                           "-m,--mandatory",
                           "Add mandatory fields here to validate before upload (repeat for each additional field)",
                           "--verbose", "Prints out more detailed usage-information.", "--dry-run",
                           "Validate the csv file and report; nothing is sent and no login happens.", "--cacert",
                           "PEM file of CA certificates to trust instead of the system's", "--resume",
                           "--restart", "--json", "LODESTOW_TOKEN", "LODESTOW_USER", "LODESTOW_PASSWORD", "NO_COLOR",
                           "5    unexpected failure: out of memory or an internal error"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }
  ProcessResult version = run_lodestow({"--version"});
  EXPECT_EQ(version.status, 0);
  // The version, then the libraries it runs with, for a support request.
  const auto lines = lines_of(version.out);
  ASSERT_EQ(lines.size(), 2u) << version.out;
  EXPECT_EQ(lines[0], "Lodestow v2.0.2");
  // regex_match has to cover the whole line: the part in brackets may be missing, and whatever
  // follows the OpenSSL version is accepted.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(libcurl/\d+\.\d+\.\d+( \(TLS: [^)]+\))? OpenSSL/\d+\.\d+\.\d+.*)")))
      << lines[1];
}

TEST(CommandLine, UsageErrorsAreOneLineWithStatusTwo) {
  TempDir dir;
  // A csv file that exists, so that the cases naming it can fail only for their other arguments.
  write_file(dir.file("data.csv"), make_csv(1));
  // In turn: no --csv, an unknown option, a file that does not exist, a folder in place of a file,
  // plain http to a host other than this machine, and a scheme that is not http at all.
  std::vector<std::vector<std::string>> cases = {
      {"--token", "t"},
      {"--csv", dir.file("data.csv"), "--bogus"},
      {"--csv", dir.file("missing.csv"), "--token", "t"},
      {"--csv", dir.path(), "--token", "t"},
      {"--csv", dir.file("data.csv"), "--token", "t", "--server", "http://api.corvane.example"},
      {"--csv", dir.file("data.csv"), "--token", "t", "--server", "ftp://127.0.0.1"},
  };
  for (const auto& args : cases) {
    ProcessResult r = run_lodestow(args, {}, false);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(r.status, 2) << joined;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << joined << r.err;
    // Standard output must stay empty except in the two --server cases, where args[4] is
    // "--server"; the size test comes first because the shorter cases have no args[4]. The check
    // matters for the case with --bogus and no token: a prompt that met the end of input would
    // also give status 2 and one error line, but would leave its question on standard output.
    if (args.size() < 5 || args[4] != "--server") {
      EXPECT_EQ(r.out, "") << joined;
    }
  }
}

TEST(CommandLine, AnUnknownOptionIsNamedBeforeAnyOtherComplaint) {
  // The later cases hold a second mistake as well, such as a missing --csv or --resume together
  // with --restart; the unknown option must still be the one reported.
  for (const auto& [args, unknown] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"-V"}, "-V"},
           {{"--bogus"}, "--bogus"},
           {{"--token", "t", "--bogus"}, "--bogus"},
           {{"--csv", "data.csv", "--resume", "--restart", "--bogus"}, "--bogus"},
       }) {
    ProcessResult r = run_lodestow(args, {}, false);
    EXPECT_EQ(r.status, 2) << unknown;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Usage error: The following argument was not expected: " + unknown + " (see lodestow --help)\n");
  }
}

TEST(CommandLine, BannerWithTokenAndMandatoryFields) {
  TempDir dir;
  // A header without rows, which gives the "0 rows" at the end of the expected text. The run must
  // end with status 0 although "expiry" is not among the columns.
  write_file(dir.file("data.csv"), "extended_id,batch\n");
  ProcessResult r = run_lodestow({"--csv", dir.file("data.csv"), "--token", "abcdefghijklmnopqrstuvwxyz", "--server",
                                  "127.0.0.1:1", "-m", "batch", "-m", "expiry", "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The whole output is compared, so tabs, order and spacing all count. The token of 26 letters is
  // shown as its first ten and "...".
  std::string expected = std::string(62, '=') + "\nRunning utility with these settings\n\n" +
                         "\tServer               127.0.0.1:1\n"
                         "\tUsername/token       abcdefghij...\n"
                         "\tInput File           " + dir.file("data.csv") + "\n" +
                         "\tLog File             " + dir.file("data.csv") + ".log\n" +
                         "\tData key             extended_id\n"
                         "\tMandatory Fields     ['batch', 'expiry']\n"
                         "\tVerbose Logging      False\n"
                         "\tDry Run              True\n" +
                         std::string(62, '=') + "\n0 rows are fit to upload.\n";
  EXPECT_EQ(r.out, expected);
  // A dry run must not leave a progress log behind.
  EXPECT_FALSE(file_exists(dir.file("data.csv.log")));
}

TEST(CommandLine, PromptsAskOnlyForWhatIsMissing) {
  TempDir dir;
  Sandbox sandbox(dir.path());
  write_file(dir.file("data.csv"), make_csv(3));
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string prompts;
  };
  // An empty answer repeats the question: two blank lines before the password make three password
  // prompts. An empty --user counts as missing, and a token makes both questions needless.
  std::vector<Case> cases = {
      {{}, std::string(sandbox_email) + "\n" + sandbox_password + "\n", "Email on the system: Your password: "},
      {{"--password", sandbox_password}, std::string("\n") + sandbox_email + "\n", "Email on the system: Email on the system: "},
      {{"--user", "", "--password", sandbox_password}, std::string(sandbox_email) + "\n", "Email on the system: "},
      {{"--user", sandbox_email}, std::string("\n\n") + sandbox_password + "\n",
       "Your password: Your password: Your password: "},
      {{"--token", sandbox_token, "--user", sandbox_email}, "", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--csv", dir.file("data.csv"), "--server", sandbox.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Each case starts without the log of the one before. In the first case there is no such file,
    // and the failed removal is ignored.
    std::remove(dir.file("data.csv.log").c_str());
    ProcessResult r = run_lodestow(args, c.input);
    EXPECT_EQ(r.status, 0) << c.prompts << r.out;
    // The prompts must be the very first output, ahead of the banner.
    EXPECT_EQ(r.out.substr(0, c.prompts.size()), c.prompts);
    EXPECT_EQ(r.out.find(sandbox_password), std::string::npos);
  }
  // A token decides how the run logs in, and the banner shows the token.
  ProcessResult r = run_lodestow({"--csv", dir.file("data.csv"), "--server", sandbox.url(), "--token", sandbox_token,
                                  "--user", sandbox_email, "--verbose"},
                                 "r\n");
  // Only the first ten characters of the token may show, in the banner and in the verbose login
  // line alike; the email given with --user must not appear.
  EXPECT_NE(r.out.find("\tUsername/token       sandbox-ua...\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" Logging in with token sandbox-ua...\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(sandbox_email), std::string::npos) << r.out;
}

// Nobody is there to answer: a mistake of the command line, not an
// interruption. Answers piped in are still read.
TEST(CommandLine, EndOfInputAtAPromptIsAUsageError) {
  TempDir dir;
  Sandbox sandbox(dir.path());
  write_file(dir.file("data.csv"), make_csv(1));
  const std::string ways =
      "to run without a terminal, give --token, --token-file, LODESTOW_TOKEN or LODESTOW_TOKEN_FILE, or --user and "
      "--password (or LODESTOW_USER and LODESTOW_PASSWORD).\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out;
    std::string err;
  };
  // The expected output ends with a line break after the open question. In the second case the
  // email is answered, so the input ends one question later and the message names the password.
  for (const Case& c : std::vector<Case>{
           {{}, "", "Email on the system: \n",
            "Usage error: standard input ended at the question \"Email on the system\"; " + ways},
           {{}, std::string(sandbox_email) + "\n", "Email on the system: Your password: \n",
            "Usage error: standard input ended at the question \"Your password\"; " + ways},
           {{"--user", sandbox_email}, "", "Your password: \n",
            "Usage error: standard input ended at the question \"Your password\"; " + ways},
       }) {
    // With -q there is no banner, so standard output can be compared with the prompts alone.
    std::vector<std::string> args = {"--csv", dir.file("data.csv"), "--server", sandbox.url(), "-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = run_lodestow(args, c.input, false);
    EXPECT_EQ(r.status, 2) << c.input;
    EXPECT_EQ(r.out, c.out) << c.input;
    EXPECT_EQ(r.err, c.err) << c.input;
  }
  // None of the three runs may have sent a batch.
  EXPECT_TRUE(sandbox.batches().empty());

  ProcessResult piped = run_lodestow({"--csv", dir.file("data.csv"), "--server", sandbox.url(), "-q"},
                                     std::string(sandbox_email) + "\n" + sandbox_password + "\n", false);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(sandbox.received_keys().size(), 1u);
}

TEST(CommandLine, WrongPasswordEndsWithStatusThreeAndNeverShowsIt) {
  TempDir dir;
  Sandbox sandbox(dir.path());
  write_file(dir.file("data.csv"), make_csv(2));
  const std::string wrong = "not-the-Secret-42";
  // --verbose makes the run say more, which widens the search for the password below.
  ProcessResult r = run_lodestow({"--csv", dir.file("data.csv"), "--server", sandbox.url(), "--user", sandbox_email,
                                  "--password", wrong, "--verbose"},
                                 {}, false);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find("Login failed"), std::string::npos) << r.err;
  // The password must be absent from both streams, and from the sandbox's own output too.
  EXPECT_EQ((r.out + r.err).find(wrong), std::string::npos);
  EXPECT_EQ(read_file(sandbox.output_path()).find(wrong), std::string::npos);
  // A login that fails must not leave a progress log for the next run to find.
  EXPECT_FALSE(file_exists(dir.file("data.csv.log")));
}

}  // namespace
}  // namespace lodestow::testing
