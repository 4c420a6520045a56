// SIGTERM (what time limits and service managers send) and SIGHUP end a run
// as Ctrl-C does: requests in flight dropped, every answered batch recorded,
// one JSON line with --json, and the status 128 + the signal's number.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/e2e_util.h"
#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

struct SignalCase {
  int signal_number;
  const char* name;
  int exit_status;
};

const std::vector<SignalCase> signal_cases = {{SIGTERM, "SIGTERM", 143}, {SIGHUP, "SIGHUP", 129}};

// lodestow started through sh: `before` runs first (a trap, say), the
// process id lands in pid_file, and standard error goes to err_file when one
// is named; exec keeps the process id.
std::vector<std::string> through_shell(const std::string& before, const std::string& pid_file,
                                       const std::vector<std::string>& args, const std::string& err_file = {}) {
  const std::string redirect = err_file.empty() ? "" : " 2>\"" + err_file + "\"";
  std::vector<std::string> all = {"/bin/sh", "-c", before + " echo $$ > \"$0\"; exec \"$@\"" + redirect, pid_file,
                                  lodestow_binary()};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

int pid_in(const std::string& pid_file) { return std::stoi(read_file(pid_file)); }

void wait_for_text(const std::string& path, const std::string& text) {
  for (int i = 0; i < 1000 && read_file(path).find(text) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::size_t count_keys(const std::string& log) { return count_of(log, "\"K"); }

// Batch 1 is answered at once; batches 2 and 3 are held by the service for
// a minute, so when the signal comes exactly one batch has been answered and
// two are in flight.
TEST(Signals, EndThePostingAsCtrlCDoesWithTheirOwnStatus) {
  for (const SignalCase& c : signal_cases) {
    TempDir dir;
    const std::string csv = dir.file("data.csv");
    write_file(csv, make_csv(3000));
    Sandbox sandbox(dir.path(), {"--fault", "key=K0000001000:delay:60000", "--fault", "key=K0000002000:delay:60000"});
    BackgroundProcess client(through_shell("", dir.file("pid"),
                                           {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token,
                                            "--parallel", "2", "--json"},
                                           dir.file("err.txt")),
                             dir.file("out.txt"));
    wait_for_text(csv + ".log", "K0000000999");
    // The second batch's request is on its way before the signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(client.pid(), c.signal_number);
    EXPECT_EQ(client.wait(), c.exit_status) << c.name;

    const std::string out = read_file(dir.file("out.txt"));
    const std::string err = read_file(dir.file("err.txt"));
    ASSERT_EQ(lines_of(out).size(), 1u) << c.name << out << err;
    const auto summary = nlohmann::json::parse(out);
    EXPECT_EQ(summary["status"], "interrupted") << c.name;
    EXPECT_EQ(summary["exit_status"], c.exit_status) << c.name;
    EXPECT_EQ(summary["batches_posted"], 1) << c.name;
    EXPECT_EQ(summary["rows_uploaded"], 1000) << c.name;
    EXPECT_LT(summary["seconds"].get<double>(), 30.0) << c.name << ": the requests in flight were not dropped";
    EXPECT_EQ(summary["failure"]["message"].get<std::string>().rfind("Interrupted: 1 batch of this run", 0), 0u)
        << c.name << summary;
    EXPECT_NE(err.find("Interrupted: 1 batch of this run is recorded in the progress log"), std::string::npos)
        << c.name << err;
    const std::string log = read_file(csv + ".log");
    EXPECT_EQ(count_keys(log), 1000u) << c.name << ": every answered batch, and nothing else, is in the log";
    EXPECT_NE(log.find("K0000000999"), std::string::npos) << c.name;
    EXPECT_EQ(sandbox.received_keys().size(), 1000u) << c.name;
  }
}

TEST(Signals, AtTheQuestionTheRunIsAbortedWithItsSummaryLine) {
  for (const SignalCase& c : signal_cases) {
    TempDir dir;
    Sandbox sandbox(dir.path());
    const std::string csv = dir.file("data.csv");
    write_file(csv, make_csv(20));
    const std::string log_before = "{\"posted_keys\": [\"K0000000000\"]}";
    write_file(csv + ".log", log_before);
    ProcessRequest request;
    // With --json the question goes to standard error, where the step finds it.
    request.args = through_shell("", dir.file("pid"),
                                 {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, "--json"});
    request.steps = {{"What would you like to do?", [&] { kill(pid_in(dir.file("pid")), c.signal_number); }, ""}};
    request.timeout_seconds = 60;
    ProcessResult r = run_process(request);
    EXPECT_EQ(r.status, c.exit_status) << c.name << r.err;
    ASSERT_EQ(lines_of(r.out).size(), 1u) << c.name << r.out;
    const auto summary = nlohmann::json::parse(r.out);
    EXPECT_EQ(summary["status"], "interrupted") << c.name;
    EXPECT_EQ(summary["exit_status"], c.exit_status) << c.name;
    EXPECT_EQ(summary["failure"]["message"], "Aborted.") << c.name;
    EXPECT_NE(r.err.find("\nAborted.\n"), std::string::npos) << c.name << r.err;
    EXPECT_EQ(r.err.find("Standard input ended"), std::string::npos) << c.name << r.err;
    EXPECT_EQ(read_file(csv + ".log"), log_before) << c.name;
    EXPECT_TRUE(sandbox.batches().empty()) << c.name;
  }
}

// A signal during the check of the file, before anything is sent: the
// summary counts the rows read until then.
TEST(Signals, DuringTheCheckTheSummaryCountsTheRowsReadSoFar) {
  TempDir dir;
  const std::string csv = dir.file("data.csv");
  constexpr std::size_t rows = 3000000;  // checked in far longer than a signal takes to arrive
  {
    std::ofstream out(csv, std::ios::binary);
    const std::size_t piece = 100000;
    for (std::size_t first = 0; first < rows; first += piece) {
      const std::string text = make_csv(piece, "extended_id", first);
      out << (first == 0 ? text : text.substr(text.find('\n') + 1));
    }
  }
  const std::string rule(62, '=');
  ProcessRequest request;
  request.args = through_shell("", dir.file("pid"), {"--csv", csv, "--dry-run", "--json"});
  // The banner's closing rule: the check starts right after it.
  request.steps = {{rule, nullptr, ""}, {rule, [&] { kill(pid_in(dir.file("pid")), SIGTERM); }, ""}};
  request.timeout_seconds = 120;
  ProcessResult r = run_process(request);
  EXPECT_EQ(r.status, 143) << r.err;
  ASSERT_EQ(lines_of(r.out).size(), 1u) << r.out;
  const auto summary = nlohmann::json::parse(r.out);
  EXPECT_EQ(summary["status"], "interrupted");
  EXPECT_GT(summary["rows_checked"].get<std::size_t>(), 0u) << summary;
  EXPECT_LT(summary["rows_checked"].get<std::size_t>(), rows) << summary;
}

// A token handed over through a FIFO: the run waits for a writer to open
// it, then for its first line. A signal ends either wait as it ends a run
// anywhere else, with its status and the summary line.
TEST(Signals, EndTheWaitForATokenFromAFifo) {
  struct Case {
    const char* name;
    int signal_number;
    int exit_status;
    bool writer_opens;  // and writes nothing
  };
  const std::vector<Case> cases = {{"SIGTERM before a writer opens it", SIGTERM, 143, false},
                                   {"Ctrl-C before the first line", SIGINT, 130, true}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::string csv = dir.file("data.csv");
    write_file(csv, make_csv(3));
    const std::string fifo = dir.file("token");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened for reading and writing, a FIFO opens at once; the run sees a writer that never writes.
    const int writer = c.writer_opens ? ::open(fifo.c_str(), O_RDWR | O_CLOEXEC) : -1;
    ProcessRequest request;
    request.args = through_shell("", dir.file("pid"),
                                 {"--csv", csv, "--server", "127.0.0.1:" + std::to_string(unused_port()),
                                  "--token-file", fifo, "--json"});
    request.timeout_seconds = 30;
    std::thread signaller([&] {
      wait_for_text(dir.file("pid"), "\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the run is waiting by now
      kill(pid_in(dir.file("pid")), c.signal_number);
    });
    ProcessResult r = run_process(request);
    signaller.join();
    if (writer >= 0) ::close(writer);
    EXPECT_EQ(r.status, c.exit_status) << c.name << r.err;
    ASSERT_EQ(lines_of(r.out).size(), 1u) << c.name << r.out;
    const auto summary = nlohmann::json::parse(r.out);
    EXPECT_EQ(summary["status"], "interrupted") << c.name;
    EXPECT_EQ(summary["exit_status"], c.exit_status) << c.name;
    EXPECT_EQ(r.err, "Aborted.\n") << c.name;
  }
}

// A shutdown signals both `timeout` and the tool, and `timeout` passes its
// own on: two signals a few milliseconds apart. The second must not cut the
// unwinding short: every trial ends with the summary line and the record.
TEST(Signals, ASecondSignalWhileEndingKeepsTheSummary) {
  struct Case {
    const char* name;
    int second_signal;
    int exit_status;
  };
  const std::vector<Case> cases = {{"SIGTERM twice", SIGTERM, 143}, {"SIGTERM then SIGHUP", SIGHUP, 143}};
  for (const Case& c : cases) {
    for (int trial = 0; trial < 4; ++trial) {
      TempDir dir;
      const std::string csv = dir.file("data.csv");
      write_file(csv, make_csv(3000));
      Sandbox sandbox(dir.path(), {"--fault", "key=K0000001000:delay:60000"});
      BackgroundProcess client(through_shell("", dir.file("pid"),
                                             {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token,
                                              "--json"},
                                             dir.file("err.txt")),
                               dir.file("out.txt"));
      wait_for_text(csv + ".log", "K0000000999");
      std::this_thread::sleep_for(std::chrono::milliseconds(100 * trial));
      kill(client.pid(), SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      kill(client.pid(), c.second_signal);
      EXPECT_EQ(client.wait(), c.exit_status) << c.name << " trial " << trial;

      const std::string out = read_file(dir.file("out.txt"));
      const std::string err = read_file(dir.file("err.txt"));
      ASSERT_EQ(lines_of(out).size(), 1u) << c.name << " trial " << trial << out << err;
      const auto summary = nlohmann::json::parse(out);
      EXPECT_EQ(summary["status"], "interrupted") << c.name;
      EXPECT_EQ(summary["exit_status"], c.exit_status) << c.name;
      EXPECT_EQ(summary["rows_uploaded"], 1000) << c.name;
      EXPECT_LT(summary["seconds"].get<double>(), 30.0) << c.name;
      EXPECT_NE(err.find("Interrupted: 1 batch of this run is recorded in the progress log"), std::string::npos)
          << c.name << err;
      EXPECT_EQ(count_keys(read_file(csv + ".log")), 1000u) << c.name;
    }
  }
}

// nohup, or a `trap '' HUP` in a script, ignores SIGHUP for the programs it
// starts; the run keeps it ignored and completes.
TEST(Signals, ASignalIgnoredAtTheStartStaysIgnored) {
  TempDir dir;
  const std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(3000));
  Sandbox sandbox(dir.path(), {"--fault", "key=K0000001000:delay:1500"});
  BackgroundProcess client(through_shell("trap '' HUP;", dir.file("pid"),
                                         {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, "--json"},
                                         dir.file("err.txt")),
                           dir.file("out.txt"));
  wait_for_text(csv + ".log", "K0000000999");
  kill(client.pid(), SIGHUP);
  EXPECT_EQ(client.wait(), 0) << read_file(dir.file("err.txt"));
  const auto summary = nlohmann::json::parse(read_file(dir.file("out.txt")));
  EXPECT_EQ(summary["status"], "completed");
  EXPECT_EQ(count_keys(read_file(csv + ".log")), 3000u);
}

}  // namespace
}  // namespace lodestow::testing
