#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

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

// A usage error names the arguments it did not expect by their option names:
// the value typed after a mistyped option, or after "=", and a value with no
// option before it are counted, never shown, on the console or in --json.
TEST(Secrets, AMistypedOptionNeverShowsItsValue) {
  struct Case {
    std::vector<std::string> args;
    std::string secret;
    std::string message;  // after "Usage error: "
  };
  const std::string several = "The following arguments were not expected: ";
  const std::string one = "The following argument was not expected: ";
  for (const Case& c : std::vector<Case>{
           {{"--passwrd", "Hunter2-Secret!"}, "Hunter2-Secret!",
            several + "--passwrd and 1 value with no option. Did you mean --password?"},
           {{"--passwrd=Hunter2-Secret!"}, "Hunter2-Secret!", one + "--passwrd. Did you mean --password?"},
           {{"--pasword=SECRET"}, "SECRET", one + "--pasword. Did you mean --password?"},
           {{"--pasword", "SECRET"}, "SECRET", several + "--pasword and 1 value with no option. Did you mean --password?"},
           {{"--tokn", "tok-0123456789-abcdefghij"}, "tok-0123456789",
            several + "--tokn and 1 value with no option. Did you mean --token?"},
           {{"--tokn=tok-0123456789-abcdefghij"}, "tok-0123456789", one + "--tokn. Did you mean --token?"},
           {{"--user", "a@b.c", "S3cret"}, "S3cret", one + "1 value with no option"},
           {{"--user=a@b.c", "S3cret", "0ther-S3cret"}, "S3cret", several + "2 values with no option"},
           // A value that looks like a cluster of short options, and one after "--".
           {{"--passwrd", "-S3cret"}, "S3cret", several + "--passwrd and 1 value with no option. Did you mean --password?"},
           {{"--", "--S3cret"}, "S3cret", several + "-- and 1 value with no option"},
       }) {
    for (bool json : {false, true}) {
      std::vector<std::string> args = {"--csv", "data.csv"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      if (json) args.insert(args.begin(), "--json");
      ProcessResult r = run_lodestow(args, {}, false);
      const std::string given = c.args.front() + (json ? " --json" : "");
      EXPECT_EQ(r.status, 2) << given;
      EXPECT_EQ(r.out.find(c.secret), std::string::npos) << given << ": " << r.out;
      EXPECT_EQ(r.err.find(c.secret), std::string::npos) << given << ": " << r.err;
      const std::string line = "Usage error: " + c.message + " (see lodestow --help)";
      EXPECT_EQ(r.err, line + "\n") << given;
      if (json) {
        EXPECT_EQ(nlohmann::json::parse(r.out)["failure"]["message"], line) << r.out;
      }
    }
  }
}

// A user name and password in --server are sent, and shown as curl shows
// them: the password as "***", in the banner, --verbose, failures and --json.
TEST(Secrets, APasswordInTheServerAddressIsShownAsStars) {
  const std::string password = "Url-Pa55-never-shown";
  for (bool json : {false, true}) {
    TempDir dir;
    std::string csv = dir.file("data.csv");
    write_file(csv, make_csv(1500));
    Sandbox sandbox(dir.path(), {"--fault", "2:drop"});
    const std::string port = std::to_string(sandbox.port());
    const std::string shown = "http://ops:***@127.0.0.1:" + port;
    std::vector<std::string> args = {"--csv",        csv,           "--server",
                                     "http://ops:" + password + "@127.0.0.1:" + port,
                                     "--user",       sandbox_email, "--password",
                                     sandbox_password, "--verbose"};
    if (json) args.push_back("--json");
    ProcessResult r = run_lodestow(args, {}, false);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    const std::string all = r.out + r.err;
    EXPECT_EQ(all.find(password), std::string::npos) << all;
    EXPECT_NE(all.find("\tServer               " + shown + "\n"), std::string::npos) << all;
    EXPECT_NE(all.find(" Setting server to " + shown + "\n"), std::string::npos) << all;
    const std::string failure = "Upload failed for batch 2 (rows 1001-1500): ";
    const std::string tried =
        "; tried " + shown + "/api/v2/scm/upload/ (not retried: the request may have reached the service).";
    const std::string message =
        json ? nlohmann::json::parse(r.out)["failure"]["message"].get<std::string>() : lines_of(r.err).back();
    EXPECT_EQ(message.rfind(failure, 0), 0u) << message;
    EXPECT_TRUE(message.ends_with(tried)) << message;
    // The address's credentials still went with the login (an upload carries its token instead).
    EXPECT_NE(read_file(sandbox.output_path()).find("POST /api/v2/auth/login/ -> 200 [Authorization: Basic]"),
              std::string::npos);
  }
  // An address refused before anything is sent.
  TempDir dir;
  write_file(dir.file("data.csv"), make_csv(5));
  ProcessResult refused = run_lodestow(
      {"--csv", dir.file("data.csv"), "--server", "ftp://ops:" + password + "@127.0.0.1:1", "--token", sandbox_token});
  EXPECT_EQ(refused.status, 2) << refused.out;
  EXPECT_EQ(refused.out.find(password), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("ftp://ops:***@127.0.0.1:1"), std::string::npos) << refused.out;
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

// A "/", "#" or "?" in the password of --server or of the proxy makes an
// address curl cannot read: refused as a usage error before anything is
// sent, and named without the password, on the console and in --json.
TEST(Secrets, AnAddressWhosePasswordHoldsASlashIsRefusedWithoutShowingIt) {
  TempDir dir;
  const std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(5));
  Sandbox sandbox(dir.path());
  const std::string port = std::to_string(sandbox.port());
  for (const std::string password : {"Pw/Secret-77", "Pw#Secret-77", "Pw?Secret-77", "Pw/Sec@ret-77"}) {
    struct Run {
      std::vector<std::string> environment;
      std::string server;
    };
    for (const Run& run : std::vector<Run>{
             {{}, "http://ops:" + password + "@127.0.0.1:" + port},
             {{"https_proxy=http://ops:" + password + "@127.0.0.1:" + port}, "https://127.0.0.1:" + port},
             {{"https_proxy=http://ops:Pw-Secret-77@127.0.0.1:99999"}, "https://127.0.0.1:" + port},
         }) {
      for (bool json : {false, true}) {
        std::vector<std::string> args = {"--csv", csv, "--server", run.server, "--token", sandbox_token, "--verbose"};
        if (json) args.push_back("--json");
        const ProcessResult r = run_lodestow_in(run.environment, args);
        const std::string given = run.server + (run.environment.empty() ? "" : " " + run.environment.front());
        const std::string all = r.out + r.err;
        EXPECT_EQ(r.status, 2) << given << all;
        EXPECT_EQ(all.find("Secret-77"), std::string::npos) << given << all;
        EXPECT_EQ(all.find("Sec@ret-77"), std::string::npos) << given << all;
        EXPECT_NE(all.find("ops:***@"), std::string::npos) << given << all;
      }
    }
  }
  EXPECT_EQ(read_file(sandbox.output_path()).find("POST "), std::string::npos) << "nothing was sent";
}

// The password of --server leaves the process list as --password does; the
// rest of the address stays readable there.
TEST(Secrets, TheServerPasswordIsWipedFromTheProcessList) {
  const std::string password = "Srv-visible-in-ps";
  TempDir dir;
  std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(3000));
  Sandbox sandbox(dir.path(), {"--delay-ms", "400"});
  const std::string server = "http://ops:" + password + "@127.0.0.1:" + std::to_string(sandbox.port());
  BackgroundProcess client({lodestow_binary(), "--csv", csv, "--server=" + server, "--token", sandbox_token},
                           dir.file("client-output.txt"));
  std::string cmdline;
  for (int i = 0; i < 100 && cmdline.find("--server") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cmdline = read_file("/proc/" + std::to_string(client.pid()) + "/cmdline");
  }
  for (int i = 0; i < 250 && cmdline.find(password) != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cmdline = read_file("/proc/" + std::to_string(client.pid()) + "/cmdline");
  }
  EXPECT_NE(cmdline.find("--server=http://ops:" + std::string(password.size(), '*') + "@127.0.0.1:"),
            std::string::npos)
      << cmdline;
  EXPECT_EQ(cmdline.find(password), std::string::npos);
  EXPECT_EQ(client.wait(), 0) << read_file(dir.file("client-output.txt"));
}

// A percent-encoded password reaches the service decoded; a service that
// echoes it in its answer shows it in neither spelling.
TEST(Secrets, APercentEncodedPasswordIsHiddenDecodedToo) {
  httplib::Server service;
  service.Post("/api/v2/auth/login/", [](const httplib::Request&, httplib::Response& response) {
    response.status = 401;
    response.set_content("no such user ops with the password p@ss-Secret-88 (p%40ss-Secret-88 as written)",
                         "text/plain");
  });
  const int port = service.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { service.listen_after_bind(); });
  TempDir dir;
  const std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(5));
  for (bool json : {false, true}) {
    std::vector<std::string> args = {"--csv",  csv,           "--server", "http://ops:p%40ss-Secret-88@127.0.0.1:" + std::to_string(port),
                                     "--user", sandbox_email, "--password", "other", "--verbose"};
    if (json) args.push_back("--json");
    const ProcessResult r = run_lodestow(args, {}, false);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("Secret-88"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("the password *** (*** as written)"), std::string::npos) << r.err;
  }
  service.stop();
  serving.join();
}

// A value that is no number at all, given to a numeric option, may be a
// secret pasted in the wrong place: the refusal names the option and its
// range, never the value. A number out of range is still named.
TEST(Secrets, ANumericOptionNeverEchoesAValueThatIsNoNumber) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // after "Usage error: "
  };
  for (const Case& c : std::vector<Case>{
           {{"--throttle-timeout=S3cretTok3nValue"}, "--throttle-timeout: Value is not a number; give one from 1 to 31536000"},
           {{"--parallel", "S3cretTok3nValue"}, "--parallel: Value is neither auto nor a whole number from 1 to 64"},
           {{"--keep-going", "--max-rejects=S3cretTok3nValue"}, "--max-rejects: Value is not a number; give one from 0 to 1000000000"},
           {{"--parallel", "99"}, "--parallel: Value 99 not in range 1 to 64"},
       }) {
    for (bool json : {false, true}) {
      std::vector<std::string> args = {"--csv", "data.csv"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      if (json) args.push_back("--json");
      const ProcessResult r = run_lodestow(args, {}, false);
      const std::string line = "Usage error: " + c.message + " (see lodestow --help)";
      EXPECT_EQ(r.status, 2) << c.message;
      EXPECT_EQ(r.err, line + "\n");
      EXPECT_EQ((r.out + r.err).find("S3cretTok3n"), std::string::npos) << r.out << r.err;
      if (json) {
        EXPECT_EQ(nlohmann::json::parse(r.out)["failure"]["message"], line) << r.out;
      }
    }
  }
}

}  // namespace
}  // namespace lodestow::testing
