// Several batches in flight (--parallel N) against the real sandbox: answers
// out of order, a failure among batches in flight, a service that throttles,
// Ctrl-C, --parallel auto finding the number, and --parallel 1 behaving
// exactly as the default.
#include <gtest/gtest.h>

#include <regex>
#include <signal.h>

#include <chrono>
#include <set>
#include <thread>

#include "e2e/e2e_util.h"
#include "support/sandbox.h"
#include "support/test_certificates.h"

namespace lodestow::testing {
namespace {

// The keys of a progress log, after checking that the file is exactly in
// the log's own format.
std::vector<std::string> logged_keys(const std::string& path) {
  const std::string text = read_file(path);
  const auto log = nlohmann::json::parse(text);
  std::vector<std::string> keys;
  for (const auto& key : log["posted_keys"]) keys.push_back(key.get<std::string>());
  std::string exact = "{\"posted_keys\": [";
  for (std::size_t i = 0; i < keys.size(); ++i) exact += (i > 0 ? ", \"" : "\"") + keys[i] + "\"";
  EXPECT_TRUE(text == exact + "]}") << "the log is not in its exact format: " << text.substr(0, 200);
  return keys;
}

std::set<std::string> as_set(const std::vector<std::string>& keys) { return {keys.begin(), keys.end()}; }

struct ParallelUpload {
  TempDir dir;
  std::string csv = dir.file("data.csv");
  std::string log = csv + ".log";

  explicit ParallelUpload(std::size_t rows) { write_file(csv, make_csv(rows)); }

  std::vector<std::string> args(const Sandbox& sandbox, std::vector<std::string> extra) const {
    std::vector<std::string> all = {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
};

TEST(Parallel, AnswersOutOfOrderAreRecordedAsTheyArrive) {
  ParallelUpload u(6000);
  // The first batch is answered last.
  Sandbox sandbox(u.dir.path(), {"--fault", "key=K0000000000:delay:1500"});
  ProcessResult r = run_lodestow(u.args(sandbox, {"--parallel", "3", "--verbose"}));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\tVerbose Logging      True\n\tParallel batches     3\n" + std::string(62, '=')),
            std::string::npos)
      << r.out;
  EXPECT_LT(r.out.find("batch 1 posted"), r.out.find("batch 0 posted")) << r.out;
  EXPECT_NE(r.out.find("6000 Items uploaded for processing.\n6000 Codes affected by this upload.\n"),
            std::string::npos);

  const auto logged = logged_keys(u.log);
  const auto received = sandbox.received_keys();
  EXPECT_EQ(logged.size(), 6000u);
  EXPECT_EQ(as_set(logged).size(), 6000u);
  EXPECT_NE(logged.front(), "K0000000000") << "the log follows the answers, not the file";
  EXPECT_EQ(received.size(), 6000u);
  EXPECT_EQ(as_set(received), as_set(logged));
  const auto peak = sandbox.stats()["peak_in_flight"].get<int>();
  EXPECT_GE(peak, 2);
  EXPECT_LE(peak, 3);
}

TEST(Parallel, AFailureAwaitsTheBatchesInFlightAndAResumeCompletesOnce) {
  ParallelUpload u(8000);
  // The third batch is refused while the fourth is still being applied.
  Sandbox sandbox(u.dir.path(), {"--fault", "key=K0000002000:status:400", "--fault", "key=K0000003000:delay:1000"});
  ProcessResult r = run_lodestow(u.args(sandbox, {"--parallel", "4"}), {}, false);
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  const auto error_lines = lines_of(r.err);
  ASSERT_GE(error_lines.size(), 2u);
  EXPECT_EQ(error_lines.end()[-2].rfind("Upload failed for batch 3 (rows 2001-3000): HTTP 400: ", 0), 0u) << r.err;
  EXPECT_EQ(error_lines.back(), "--keep-going sets refused rows aside in a file and goes on with the rest.");

  const auto logged = logged_keys(u.log);
  EXPECT_EQ(as_set(logged), as_set(sandbox.received_keys())) << "the log holds exactly what the sandbox applied";
  EXPECT_EQ(as_set(logged).count("K0000003999"), 1u) << "the batch in flight at the failure was awaited and recorded";
  EXPECT_EQ(as_set(logged).count("K0000002000"), 0u);
  EXPECT_EQ(logged.size() % 1000, 0u) << "only whole batches are recorded";

  sandbox.restart();
  ProcessResult resumed = run_lodestow(u.args(sandbox, {"--parallel", "4"}), "r\n");
  ASSERT_EQ(resumed.status, 0) << resumed.out;
  const auto received = sandbox.received_keys();
  EXPECT_EQ(received.size(), 8000u);
  EXPECT_EQ(as_set(received).size(), 8000u);
  EXPECT_EQ(as_set(logged_keys(u.log)).size(), 8000u);
}

TEST(Parallel, AThrottlingServiceGetsFewerBatchesAndEveryRowOnce) {
  ParallelUpload u(10000);
  Sandbox sandbox(u.dir.path(), {"--max-in-flight", "2", "--delay-ms", "300"});
  ProcessResult r = run_lodestow(u.args(sandbox, {"--parallel", "8"}));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("The service asks for fewer requests (HTTP 429): now up to "), std::string::npos) << r.out;
  EXPECT_EQ(count_of(r.out, "retrying in"), 0u) << "one line per change of the allowance, not one per request";
  const auto received = sandbox.received_keys();
  EXPECT_EQ(received.size(), 10000u);
  EXPECT_EQ(as_set(received).size(), 10000u);
  EXPECT_EQ(as_set(logged_keys(u.log)), as_set(received));
  EXPECT_LE(sandbox.stats()["peak_in_flight"].get<int>(), 2);
}

TEST(Parallel, TheAllowanceGrowsBackByOneForEveryNBatchesTaken) {
  ParallelUpload u(20000);
  // One 429 (Retry-After: 0) at the first upload handled, then none: one
  // of four refused while three are taken, so one place fewer.
  Sandbox sandbox(u.dir.path(), {"--fault", "1:throttle:1", "--delay-ms", "50"});
  ProcessResult r = run_lodestow(u.args(sandbox, {"--parallel", "4"}));
  ASSERT_EQ(r.status, 0) << r.out;
  const auto fell = r.out.find("The service asks for fewer requests (HTTP 429): now up to 3 batches in flight.\n");
  const auto four = r.out.find("Now up to 4 batches in flight.");
  ASSERT_NE(fell, std::string::npos) << r.out;
  EXPECT_LT(fell, four) << r.out;
  EXPECT_NE(four, std::string::npos) << r.out;
  EXPECT_EQ(count_of(r.out, "batches in flight"), 2u) << r.out;
  EXPECT_EQ(sandbox.received_keys().size(), 20000u);
}

// --parallel auto starts with one batch and grows while the round trips stay
// near their shortest: against a slow service without a limit it soon has
// many in flight, silently; against one that takes three at once it learns
// that from the refusals, says so, and stays there. The service takes 400 ms
// for each upload: far more than the client's and the sandbox's own work on
// a batch, even in a sanitizer build on a busy machine, which would otherwise
// lengthen the round trips as more are in flight and stop the growth early.
TEST(Parallel, AutoFindsHowManyTheServiceTakes) {
  struct Case {
    std::vector<std::string> sandbox_options;
    int least_peak;
    int most_peak;
    bool refused;
  };
  for (const Case& c : std::vector<Case>{{{"--delay-ms", "400"}, 8, 64, false},
                                         {{"--delay-ms", "400", "--max-in-flight", "3"}, 3, 3, true}}) {
    ParallelUpload u(40000);
    Sandbox sandbox(u.dir.path(), c.sandbox_options);
    ProcessResult r = run_lodestow(u.args(sandbox, {"--parallel", "auto"}));
    const std::string shape = c.sandbox_options.back();
    ASSERT_EQ(r.status, 0) << shape << r.out;
    EXPECT_NE(r.out.find("\tParallel batches     auto\n"), std::string::npos) << r.out;
    const auto stats = sandbox.stats();
    EXPECT_GE(stats["peak_in_flight"].get<int>(), c.least_peak) << shape;
    EXPECT_LE(stats["peak_in_flight"].get<int>(), c.most_peak) << shape;
    EXPECT_EQ(stats["refused_in_flight"].get<int>() > 0, c.refused) << shape;
    EXPECT_EQ(r.out.find("The service asks for fewer requests (HTTP 429): now up to ") != std::string::npos, c.refused)
        << shape << r.out;
    EXPECT_EQ(r.out.find("Now up to"), std::string::npos) << "round trips change the number silently\n" << r.out;
    const auto received = sandbox.received_keys();
    EXPECT_EQ(received.size(), 40000u) << shape;
    EXPECT_EQ(as_set(received).size(), 40000u) << shape;
    EXPECT_EQ(as_set(logged_keys(u.log)), as_set(received)) << shape;
  }
}

TEST(Parallel, CtrlCDropsTheRequestsInFlightAndKeepsEveryAnsweredBatch) {
  ParallelUpload u(8000);
  Sandbox sandbox(u.dir.path(), {"--delay-ms", "700"});
  BackgroundProcess client([&] {
    auto args = u.args(sandbox, {"--parallel", "4"});
    args.insert(args.begin(), lodestow_binary());
    return args;
  }(), u.dir.file("client-output.txt"));
  for (int i = 0; i < 1000 && read_file(u.log).find("\"K0000") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(client.pid(), SIGINT);
  EXPECT_EQ(client.wait(), 130);
  const std::string output = read_file(u.dir.file("client-output.txt"));
  const auto logged = logged_keys(u.log);
  ASSERT_GE(logged.size(), 1000u);
  EXPECT_LT(logged.size(), 8000u);
  const std::size_t batches = logged.size() / 1000;
  const std::string recorded = batches == 1 ? "1 batch of this run is" : std::to_string(batches) + " batches of this run are";
  EXPECT_NE(output.find("Interrupted: " + recorded + " recorded"), std::string::npos) << output;

  ProcessResult resumed = run_lodestow(u.args(sandbox, {"--parallel", "4"}), "r\n");
  ASSERT_EQ(resumed.status, 0) << resumed.out;
  const auto received = sandbox.received_keys();
  EXPECT_EQ(as_set(received).size(), 8000u);
  EXPECT_EQ(received.size(), 8000u) << "a batch dropped at Ctrl-C came back with its key and was applied once";
}

// "N in flight" counts the requests on the wire: a batch waiting to be sent
// again is not one of them. The summary counts every request, repeats too.
TEST(Parallel, InFlightCountsTheRequestsOnTheWire) {
  ParallelUpload u(2000);
  // The second batch is asked to wait (503, half a second or so) while the
  // first is still being applied; the first is taken meanwhile.
  Sandbox sandbox(u.dir.path(), {"--fault", "key=K0000001000:busy:1", "--fault", "key=K0000000000:delay:150"});
  ProcessResult r = run_lodestow(u.args(sandbox, {"--parallel", "2", "--json"}), {}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> progress;
  for (const std::string& line : lines_of(r.err)) {
    if (line.starts_with("Posted ")) progress.push_back(line);
  }
  ASSERT_EQ(progress.size(), 2u) << r.err;
  EXPECT_TRUE(progress[0].starts_with("Posted 1/2 batches, 1000/2000 rows, ")) << progress[0];
  EXPECT_TRUE(progress[0].ends_with(", 0 in flight")) << progress[0] << ": the waiting batch is not on the wire";
  EXPECT_TRUE(progress[1].ends_with(", 0 in flight")) << progress[1];

  const auto summary = nlohmann::json::parse(r.out);
  EXPECT_EQ(summary["batches_posted"], 2);
  EXPECT_EQ(summary["requests"], 3);
  EXPECT_EQ(count_of(read_file(sandbox.output_path()), "POST /api/v2/scm/upload/"), 3u);
  EXPECT_EQ(sandbox.received_keys().size(), 2000u);
}

// The output of a run with its folder, the sandbox's address and the rates
// of the progress lines masked.
std::string masked(const std::string& output, const ParallelUpload& u, const Sandbox& sandbox) {
  std::string out;
  for (std::string line : lines_of(without_times(output))) {
    if (line.starts_with("Posted ")) line = line.substr(0, line.find(" rows, ") + 5);
    // The wait of a batch refused without advice has random jitter.
    if (line.find("; retrying in ") != std::string::npos) line = line.substr(0, line.find("; retrying in ") + 14);
    // So has the pace: one request per round trip, times 0.7.
    line = std::regex_replace(line, std::regex("now up to [0-9.]+ batch(es)? a second"), "now up to <> a second");
    out += line + "\n";
  }
  for (const std::string& part : {u.dir.path(), sandbox.url()}) {
    for (auto at = out.find(part); at != std::string::npos; at = out.find(part, at)) out.replace(at, part.size(), "<>");
  }
  return out;
}

TEST(Parallel, ParallelOneIsTheDefaultToTheByte) {
  std::vector<std::string> outputs, records, logs;
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--verbose"}, std::vector<std::string>{"--verbose", "--parallel", "1"}}) {
    ParallelUpload u(2500);
    Sandbox sandbox(u.dir.path(), {"--fault", "2:busy:1"});
    ProcessResult r = run_lodestow(u.args(sandbox, extra));
    EXPECT_EQ(r.status, 0) << r.out;
    outputs.push_back(masked(r.out, u, sandbox));
    // Each fresh log has an epoch of its own, so the keys differ from run to run.
    records.push_back(std::regex_replace(read_file(sandbox.record_path()),
                                         std::regex("\"idempotency_key\":\"[0-9a-f]{32}\""), "KEY"));
    logs.push_back(read_file(u.log));
  }
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_NE(outputs[0].find("Upload of batch 2 (rows 1001-2000): HTTP 503; retrying in "), std::string::npos)
      << outputs[0];
  EXPECT_NE(outputs[0].find("The service asks for fewer requests (HTTP 503): now up to <> a second.\n"),
            std::string::npos)
      << outputs[0];
  EXPECT_EQ(records[0], records[1]);
  EXPECT_EQ(logs[0], logs[1]);
}

// Requests in flight at once follow the same rules as one at a time: the
// trusted CA, and a refused certificate that sends nothing and is not retried.
TEST(Parallel, OverHttpsTheSameRequestRulesHold) {
  struct Case {
    std::string name;
    std::string subject_alt_name;  // of the sandbox's certificate
    int status;
  };
  for (const Case& c : std::vector<Case>{{"trusted", "IP:127.0.0.1", 0}, {"wrong name", "DNS:elsewhere.test", 3}}) {
    ParallelUpload u(5000);
    const CertificateFiles files = make_certificates(u.dir.path(), c.subject_alt_name);
    Sandbox sandbox(u.dir.path(), {"--tls-cert", files.server_cert, "--tls-key", files.server_key});
    ProcessResult r = run_lodestow(u.args(sandbox, {"--parallel", "4", "--cacert", files.ca_cert}), {}, false);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    const auto received = sandbox.received_keys();
    if (c.status == 0) {
      EXPECT_EQ(as_set(received).size(), 5000u) << c.name;
      continue;
    }
    const auto error_lines = lines_of(r.err);
    ASSERT_FALSE(error_lines.empty()) << c.name;
    EXPECT_NE(error_lines.back().find("the service's certificate was refused"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("retrying"), std::string::npos) << r.err;
    EXPECT_TRUE(received.empty()) << c.name;
    EXPECT_EQ(read_file(sandbox.output_path()).find("POST"), std::string::npos) << c.name << ": a request was answered";
  }
}

TEST(Parallel, TheOptionTakesOneToSixtyFourOrAuto) {
  TempDir dir;
  const std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(3));
  for (const std::string bad : {"0", "65", "-1", "two", "1.5", "Auto", ""}) {
    ProcessResult r = run_lodestow({"--csv", csv, "--dry-run", "--parallel", bad});
    EXPECT_EQ(r.status, 2) << bad << r.out;
    EXPECT_NE(r.out.find("--parallel"), std::string::npos) << bad << r.out;
  }
  ProcessResult r = run_lodestow({"--csv", csv, "--dry-run", "--parallel", "64"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\tDry Run              True\n\tParallel batches     64\n"), std::string::npos) << r.out;
  EXPECT_NE(run_lodestow({"--help"}).out.find("Batches to keep in flight at once, 1 to 64, or auto: start at one and "
                                              "find how many the service takes (default 1)"),
            std::string::npos);
}

}  // namespace
}  // namespace lodestow::testing
