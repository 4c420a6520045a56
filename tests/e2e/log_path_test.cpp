// The progress log's path: one log however it is spelled (through a link
// beside it), written through a link rather than over it, and a lock file
// no one else can hold.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

bool is_link(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Runs the program with `log` as its log; waits until it has made the log
// (it holds the lock from before then to its end).
std::unique_ptr<BackgroundProcess> start_holding(const std::vector<std::string>& args, const std::string& log,
                                                 const std::string& output) {
  auto process = std::make_unique<BackgroundProcess>(args, output);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!file_exists(log) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return process;
}

TEST(LogPath, TwoSpellingsOfOneLogShareItsLock) {
  TempDir dir;
  Sandbox sandbox(dir.path(), {"--delay-ms", "300"});
  const std::string csv = dir.file("data.csv");
  const std::string log = csv + ".log";
  const std::string link = dir.file("link.log");
  write_file(csv, make_csv(3000));
  ASSERT_EQ(::symlink("data.csv.log", link.c_str()), 0);
  const std::vector<std::string> common = {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token};
  std::vector<std::string> first_args = {lodestow_binary()};
  first_args.insert(first_args.end(), common.begin(), common.end());
  auto first = start_holding(first_args, log, dir.file("first.out"));
  ASSERT_TRUE(file_exists(log)) << read_file(dir.file("first.out"));

  std::vector<std::string> second_args = common;
  second_args.insert(second_args.end(), {"--logfile", link});
  ProcessResult second = run_lodestow(second_args, "r\n");
  EXPECT_EQ(second.status, 4) << second.out;
  EXPECT_NE(second.out.find("Another run is using the progress log " + link + ".\n"), std::string::npos)
      << second.out;
  EXPECT_EQ(first->wait(), 0) << read_file(dir.file("first.out"));
  EXPECT_EQ(sandbox.received_keys().size(), 3000u);
  EXPECT_TRUE(is_link(link));
  EXPECT_FALSE(file_exists(link + ".lock"));
}

TEST(LogPath, ALogReachedThroughALinkIsWrittenThroughIt) {
  TempDir dir;
  Sandbox sandbox(dir.path());
  const std::string csv = dir.file("data.csv");
  const std::string keep = dir.file("keep");
  const std::string target = keep + "/rows.log";
  const std::string link = dir.file("link.log");
  write_file(csv, make_csv(3));
  std::filesystem::create_directory(keep);
  ASSERT_EQ(::symlink("keep/rows.log", link.c_str()), 0);
  const std::vector<std::string> args = {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token,
                                         "--logfile", link};

  // The first run makes the log at the link's target.
  ProcessResult first = run_lodestow(args);
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_TRUE(is_link(link));
  EXPECT_EQ(read_file(target), "{\"posted_keys\": [\"K0000000000\", \"K0000000001\", \"K0000000002\"]}");

  // A later run resumes through the link and replaces the target whole.
  write_file(target, "{\"posted_keys\": [\"K0000000000\"]}");
  ProcessResult second = run_lodestow(args, "r\n");
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_NE(second.out.find(" LOG FILE EXISTS: " + link + "  (1 rows already processed)."), std::string::npos)
      << second.out;
  EXPECT_TRUE(is_link(link));
  EXPECT_EQ(read_file(target), "{\"posted_keys\": [\"K0000000000\", \"K0000000001\", \"K0000000002\"]}");

  // An unreadable log is kept aside beside its target, which the message names.
  write_file(target, "not a log");
  ProcessResult third = run_lodestow(args);
  ASSERT_EQ(third.status, 0) << third.out;
  EXPECT_NE(third.out.find("Its content was kept as " + std::filesystem::canonical(keep).string() +
                           "/rows.log.unreadable.\n"),
            std::string::npos)
      << third.out;
  EXPECT_EQ(read_file(target + ".unreadable"), "not a log");
  EXPECT_TRUE(is_link(link));
  // Lock, record and temporary files all lie beside the target.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("link.log.")) << entry.path();
  }
  EXPECT_TRUE(file_exists(target + ".lock"));
}

// Another user who could open the lock file could take the lock and block
// every run: it is made 0600 (an older one of ours is closed to others), and
// a link at its name is refused rather than followed.
TEST(LogPath, TheLockFileIsPrivateAndNeverALink) {
  TempDir dir;
  Sandbox sandbox(dir.path());
  const std::string csv = dir.file("data.csv");
  const std::string log = csv + ".log";
  write_file(csv, make_csv(3));
  const std::vector<std::string> args = {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token};
  auto mode_of = [](const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
  };
  const mode_t umask_before = ::umask(022);  // the usual one: a new file gets 0644 unless made private
  ProcessResult first = run_lodestow(args);
  ::umask(umask_before);
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(mode_of(log + ".lock"), 0600u);

  ::chmod((log + ".lock").c_str(), 0644);
  ProcessResult second = run_lodestow(args, "r\n");
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(mode_of(log + ".lock"), 0600u);

  const std::string elsewhere = dir.file("elsewhere");
  write_file(elsewhere, "untouched");
  ASSERT_EQ(::unlink((log + ".lock").c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere", (log + ".lock").c_str()), 0);
  ProcessResult third = run_lodestow(args, "r\n");
  EXPECT_EQ(third.status, 4) << third.out;
  EXPECT_NE(third.out.find("Could not write the progress log " + log + ": its lock file " + log + ".lock: "),
            std::string::npos)
      << third.out;
  EXPECT_EQ(read_file(elsewhere), "untouched");
  EXPECT_EQ(sandbox.received_keys().size(), 3u);
}

}  // namespace
}  // namespace lodestow::testing
