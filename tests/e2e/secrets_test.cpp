#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "e2e/e2e_util.h"
#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

std::string everything_written_in(const std::string& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().filename() != "sandbox-output.txt") all += read_file(entry.path());
  }
  return all;
}

TEST(Secrets, ThePasswordAppearsNowhere) {
  const std::string password = "Pa55-word-that-must-not-leak";
  TempDir dir;
  std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(1500));
  Sandbox sandbox(dir.path(), {"--password", password, "--fault", "2:status:500"});
  // Given as an option, typed at the prompt, and wrong: in every output line, verbose or not.
  std::vector<ProcessResult> runs = {
      run_lodestow({"--csv", csv, "--server", sandbox.url(), "--user", sandbox_email, "--password", password,
                    "--verbose"}),
      run_lodestow({"--csv", csv, "--server", sandbox.url(), "--user", sandbox_email, "--verbose"},
                   password + "\nr\n"),
      run_lodestow({"--csv", csv, "--server", sandbox.url(), "--user", sandbox_email, "--password",
                    password + "x", "--verbose"}),
  };
  for (const auto& r : runs) {
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out.find(password), std::string::npos) << r.out;
  }
  EXPECT_EQ(everything_written_in(dir.path()).find(password), std::string::npos);
}

TEST(Secrets, NoOutputShowsMoreThanTenCharactersOfAToken) {
  TempDir dir;
  std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(3));
  const std::string token = "tok-0123456789-abcdefghij";
  Sandbox sandbox(dir.path(), {"--token", token, "--fault", "1:status:500"});
  ProcessResult r = run_lodestow({"--csv", csv, "--server", sandbox.url(), "--token", token, "--verbose"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find("tok-012345..."), std::string::npos);
  EXPECT_EQ(r.out.find(token.substr(0, 11)), std::string::npos) << r.out;
  EXPECT_EQ(everything_written_in(dir.path()).find(token.substr(0, 11)), std::string::npos);
}

TEST(Secrets, ThePasswordIsWipedFromTheProcessList) {
  const std::string password = "Visible-in-ps-otherwise";
  TempDir dir;
  std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(3000));
  Sandbox sandbox(dir.path(), {"--password", password, "--delay-ms", "400"});
  BackgroundProcess client({lodestow_binary(), "--csv", csv, "--server", sandbox.url(), "--user", sandbox_email,
                            "--password", password},
                           dir.file("client-output.txt"));
  std::string cmdline;
  for (int i = 0; i < 100 && cmdline.find("--server") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cmdline = read_file("/proc/" + std::to_string(client.pid()) + "/cmdline");
  }
  // The options are read, and the value wiped, within moments of the start;
  // on a loaded machine (or under a sanitizer) those moments can be long.
  for (int i = 0; i < 250 && cmdline.find(password) != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cmdline = read_file("/proc/" + std::to_string(client.pid()) + "/cmdline");
  }
  EXPECT_NE(cmdline.find("--password"), std::string::npos);
  EXPECT_EQ(cmdline.find(password), std::string::npos);
  EXPECT_EQ(client.wait(), 0) << read_file(dir.file("client-output.txt"));
}

// The password prompt on a real terminal: what is typed is not echoed.
TEST(Secrets, ThePasswordPromptDoesNotEcho) {
  TempDir dir;
  std::string csv = dir.file("data.csv");
  write_file(csv, "extended_id,batch\n");
  Sandbox sandbox(dir.path());
  std::string binary = lodestow_binary();
  std::string url = sandbox.url();
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(binary.c_str(), binary.c_str(), "--csv", csv.c_str(), "--server", url.c_str(), "--user", sandbox_email,
          static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string screen;
  auto read_until = [&](const std::string& wanted) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (screen.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      char buffer[4096];
      fd_set set;
      FD_ZERO(&set);
      FD_SET(master, &set);
      timeval wait{0, 100000};
      if (select(master + 1, &set, nullptr, nullptr, &wait) > 0) {
        ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0) break;
        screen.append(buffer, static_cast<std::size_t>(got));
      }
    }
  };
  read_until("Your password: ");
  ASSERT_NE(screen.find("Your password: "), std::string::npos) << screen;
  std::string typed = std::string(sandbox_password) + "\n";
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  read_until("Codes affected by this upload.");
  int status = 0;
  // A program still waiting for input after the deadline fails the test instead of hanging it.
  for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
  EXPECT_NE(screen.find("0 Codes affected by this upload."), std::string::npos) << screen;
  EXPECT_EQ(screen.find(sandbox_password), std::string::npos) << screen;
}

TEST(Interrupt, CtrlCDuringPostingKeepsEveryConfirmedBatchAndResumes) {
  TempDir dir;
  std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(6000));
  Sandbox sandbox(dir.path(), {"--delay-ms", "300"});
  std::vector<std::string> args = {lodestow_binary(), "--csv", csv, "--server", sandbox.url(), "--token",
                                   sandbox_token};
  BackgroundProcess client(args, dir.file("client-output.txt"));
  for (int i = 0; i < 500 && read_file(csv + ".log").find("K0000000999") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(client.pid(), SIGINT);
  EXPECT_EQ(client.wait(), 130);
  std::string output = read_file(dir.file("client-output.txt"));
  EXPECT_NE(output.find("The next run with --resume, or answering r, resumes from there."), std::string::npos) << output;
  std::string log = read_file(csv + ".log");
  auto received = sandbox.received_keys();
  std::size_t logged = static_cast<std::size_t>(std::count(log.begin(), log.end(), 'K'));
  EXPECT_GE(logged, 1000u);
  EXPECT_LE(logged, received.size());
  const std::string batches = logged / 1000 == 1 ? "1 batch of this run is" : std::to_string(logged / 1000) + " batches of this run are";
  EXPECT_NE(output.find("Interrupted: " + batches + " recorded"), std::string::npos) << output;

  ProcessResult resumed = run_lodestow({"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token}, "r\n");
  EXPECT_EQ(resumed.status, 0) << resumed.out;
  received = sandbox.received_keys();
  EXPECT_EQ(std::set<std::string>(received.begin(), received.end()).size(), 6000u);
  EXPECT_EQ(received.size(), 6000u) << "the interrupted request was aborted or deduplicated";
}

}  // namespace
}  // namespace lodestow::testing
