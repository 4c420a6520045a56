// The progress log at its edges: content that is not a log, a log that
// cannot be read, two runs on one log, the file's mode and the temporary
// file, the text of other members, and bytes after the object.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

// Each case runs the command line against a sandbox service with the progress log in an awkward
// state, then judges the exit status, the order of messages, the number of rows the service
// received and the files left behind. A table entry pairs a step that sets up the log before the
// run with one that inspects it afterwards, and the table test gives every entry its own folder
// and sandbox, so nothing carries over. An unreadable mode and a second process at work need a
// different sequence, so they have tests of their own.
struct SafetyCase {
  std::string name;
  std::function<void(const std::string& log)> prepare;
  std::string input;
  int status;
  std::vector<std::string> output;  // lines the output must hold, in order; {log} stands for the path
  std::size_t rows_sent;
  std::function<void(const std::string& log)> check;
};

// The search resumes after the inserted path, so a path that itself held {log} would not be
// expanded again and again without end. The 5 is the length of the placeholder.
std::string with_path(std::string text, const std::string& log) {
  for (auto at = text.find("{log}"); at != std::string::npos; at = text.find("{log}", at + log.size())) {
    text.replace(at, 5, log);
  }
  return text;
}

// The value includes the file type bits, which S_ISFIFO needs; a caller that wants permissions
// alone must mask them. lstat reports a link itself rather than its target, and a missing file
// gives 0.
mode_t mode_of(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

// The names in the log's folder that begin with the log's name.
std::vector<std::string> files_beside(const std::string& log) {
  const std::filesystem::path path(log);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(path.filename().string())) names.push_back(name);
  }
  // A directory is listed in no particular order, so the names are sorted before a test compares
  // them with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Built from a count and a character, because a string made from the literal "\0" would end at the
// NUL and be empty.
const std::string nul(1, '\0');

TEST(SafetyLog, EdgesOfTheProgressLog) {
  const std::vector<SafetyCase> cases = {
      {"unreadable content is kept aside under a free name",
       [](const std::string& log) {
         write_file(log, "not json");
         // The first name for the kept copy is already taken, so the run has to move on to
         // .unreadable.1 and leave this file as it was.
         write_file(log + ".unreadable", "an earlier one");
       },
       "", 0,
       {"Could not read logfile, using empty log.\n", "Its content was kept as {log}.unreadable.1.\n"}, 3,
       [](const std::string& log) {
         EXPECT_EQ(read_file(log + ".unreadable"), "an earlier one");
         EXPECT_EQ(read_file(log + ".unreadable.1"), "not json");
       }},
      {"a folder at the log's path stops the run before login",
       [](const std::string& log) { std::filesystem::create_directory(log); }, "r\n", 4,
       {"Could not read the progress log {log}: Is a directory."}, 0,
       [](const std::string& log) { EXPECT_TRUE(std::filesystem::is_directory(log)); }},
      {"a FIFO at the log's path stops the run instead of hanging it",
       [](const std::string& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, "r\n", 4,
       {"Could not read the progress log {log}: not a regular file."}, 0,
       [](const std::string& log) { EXPECT_TRUE(S_ISFIFO(mode_of(log))); }},
      {"a private log stays private, a FIFO at the old temporary name is not used, a killed run's "
       "temporary file is removed",
       [](const std::string& log) {
         write_file(log, "{\"posted_keys\": [\"K0000000000\"]}");
         ::chmod(log.c_str(), 0600);
         // Opening a FIFO for writing blocks until a reader appears, so a run that wrote its
         // temporary file under this fixed name would hang.
         ASSERT_EQ(::mkfifo((log + ".tmp").c_str(), 0600), 0);
         write_file(log + ".tmp.Ab12Cd", "{\"posted_keys\": [\"K00");
       },
       "r\n", 0, {"(1 rows already processed)"}, 2,
       [](const std::string& log) {
         EXPECT_EQ(mode_of(log) & 07777, 0600u);
         // The FIFO is still listed while data.csv.log.tmp.Ab12Cd is gone. The CSV is absent
         // because its name does not begin with data.csv.log.
         EXPECT_EQ(files_beside(log), (std::vector<std::string>{"data.csv.log", "data.csv.log.lock", "data.csv.log.rows",
                                                         "data.csv.log.sends", "data.csv.log.tmp"}));
       }},
      {"other members keep their number text",
       [](const std::string& log) {
         // A round trip through a double would turn 1.10 into 1.1 and lose digits of the 30-digit
         // integer, so either change shows in the text comparison below.
         write_file(log, "{\"n\": 1.10, \"posted_keys\": [\"K0000000000\"], \"big\": 123456789012345678901234567890}");
       },
       "r\n", 0, {"(1 rows already processed)"}, 2,
       [](const std::string& log) {
         EXPECT_EQ(read_file(log),
                   "{\"n\": 1.10, \"posted_keys\": [\"K0000000000\", \"K0000000001\", \"K0000000002\"], "
                   "\"big\": 123456789012345678901234567890}");
       }},
      {"NUL bytes that end the file mark where it was cut",
       [](const std::string& log) { write_file(log, "{\"posted_keys\": [\"K0000000000\"]}" + nul + nul); }, "r\n", 0,
       {"The progress log was cut short; its 1 complete entry is kept.\n", "(1 rows already processed)"}, 2,
       [](const std::string& log) {
         EXPECT_EQ(read_file(log), "{\"posted_keys\": [\"K0000000000\", \"K0000000001\", \"K0000000002\"]}");
       }},
      {"a log of no bytes is unreadable: no writer of ours leaves one",
       [](const std::string& log) { write_file(log, ""); }, "", 0,
       {"Could not read logfile, using empty log.\n", "Its content was kept as {log}.unreadable.\n"}, 3,
       [](const std::string& log) { EXPECT_EQ(read_file(log + ".unreadable"), ""); }},
      {"a log of NUL bytes alone is unreadable, also 4 GiB of sparse file",
       [](const std::string& log) {
         write_file(log, "");
         // Extending the file leaves a hole that takes almost no disk space. off_t{4} makes the
         // shift 64 bits wide; 4 << 30 would overflow an int.
         ASSERT_EQ(::truncate(log.c_str(), off_t{4} << 30), 0);
       },
       "", 0, {"Could not read logfile, using empty log.\n", "Its content was kept as {log}.unreadable.\n"}, 3,
       [](const std::string& log) {
         struct stat info {};
         // Only the size is checked, since reading the kept file back would pull 4 GiB into
         // memory.
         ASSERT_EQ(::stat((log + ".unreadable").c_str(), &info), 0);
         EXPECT_EQ(info.st_size, off_t{4} << 30);
         EXPECT_EQ(read_file(log), "{\"posted_keys\": [\"K0000000000\", \"K0000000001\", \"K0000000002\"]}");
       }},
      {"anything else after the object makes the log unreadable, NUL included",
       [](const std::string& log) { write_file(log, "{\"posted_keys\": [\"K0000000000\"]}" + nul + "x"); }, "", 0,
       {"Could not read logfile, using empty log.\n", "Its content was kept as {log}.unreadable.\n"}, 3,
       [](const std::string& log) {
         EXPECT_EQ(read_file(log + ".unreadable"), "{\"posted_keys\": [\"K0000000000\"]}" + nul + "x");
       }},
  };
  for (const SafetyCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Sandbox sandbox(dir.path());
    const std::string csv = dir.file("data.csv");
    const std::string log = csv + ".log";
    write_file(csv, make_csv(3));
    // An ASSERT that fails inside this function leaves only that function, so the case still runs
    // and may report further failures.
    c.prepare(log);
    ProcessResult r = run_lodestow({"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token}, c.input);
    EXPECT_EQ(r.status, c.status) << r.out;
    std::size_t from = 0;
    for (const auto& line : c.output) {
      const auto at = r.out.find(with_path(line, log), from);
      EXPECT_NE(at, std::string::npos) << with_path(line, log) << "\n" << r.out;
      // The next search starts where this match begins, not after it, so the expected lines must
      // appear in order but may overlap.
      if (at != std::string::npos) from = at;
    }
    // The cases that stop are given "r\n" as well, so this shows that they end before the question
    // rather than for want of an answer.
    if (c.status != 0) {
      EXPECT_EQ(r.out.find("What would you like to do?"), std::string::npos) << r.out;
    }
    // The CSV has three rows: 3 means the log counted for nothing, 2 that its one key was
    // honoured, and 0 that the run stopped before sending.
    EXPECT_EQ(sandbox.received_keys().size(), c.rows_sent) << r.out;
    c.check(log);
  }
}

TEST(SafetyLog, ALogThatCannotBeOpenedIsLeftUntouched) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  TempDir dir;
  Sandbox sandbox(dir.path());
  const std::string csv = dir.file("data.csv");
  const std::string log = csv + ".log";
  write_file(csv, make_csv(3));
  write_file(log, "{\"posted_keys\": [\"K0000000000\"]}");
  ::chmod(log.c_str(), 0200);
  // Mode 0200 lets the owner write but not read, so a run that took the failed read for an empty
  // log could still have overwritten it.
  ProcessResult r = run_lodestow({"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token}, "r\n");
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_NE(r.out.find("Could not read the progress log " + log + ": Permission denied."), std::string::npos) << r.out;
  EXPECT_EQ(sandbox.received_keys().size(), 0u);
  ::chmod(log.c_str(), 0600);
  EXPECT_EQ(read_file(log), "{\"posted_keys\": [\"K0000000000\"]}");
}

// Two runs on one log: the second stops at once, sends nothing and leaves
// the log to the first, which completes the upload alone.
TEST(SafetyLog, ASecondRunOnTheSameLogStopsWithoutSending) {
  TempDir dir;
  // The delayed answers keep the first run busy long enough for the second to start while the log
  // is in use.
  Sandbox sandbox(dir.path(), {"--delay-ms", "400"});
  const std::string csv = dir.file("data.csv");
  const std::string log = csv + ".log";
  write_file(csv, make_csv(3000));
  const std::vector<std::string> args = {lodestow_binary(), "--csv", csv, "--server", sandbox.url(),
                                         "--token", sandbox_token};
  BackgroundProcess first(args, dir.file("first.out"));
  // The first run holds the lock once its log exists.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!file_exists(log) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The wait above also ends at its deadline, so this tells a first run that never created its log
  // from one that is under way.
  ASSERT_TRUE(file_exists(log)) << read_file(dir.file("first.out"));
  ProcessResult second = run_lodestow({"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token}, "r\n");
  EXPECT_EQ(second.status, 4) << second.out;
  EXPECT_NE(second.out.find("Another run is using the progress log " + log + ".\n"), std::string::npos)
      << second.out;
  EXPECT_EQ(second.out.find("LOG FILE EXISTS"), std::string::npos) << second.out;
  EXPECT_EQ(first.wait(), 0) << read_file(dir.file("first.out"));
  std::vector<std::string> applied = sandbox.received_keys();
  EXPECT_EQ(applied.size(), 3000u);
  // Together with the count above, 3000 distinct keys among 3000 received mean that no row was
  // sent twice.
  EXPECT_EQ(std::set<std::string>(applied.begin(), applied.end()).size(), 3000u);
  EXPECT_EQ(nlohmann::json::parse(read_file(log))["posted_keys"].size(), 3000u);
}

}  // namespace
}  // namespace lodestow::testing
