// What the command line guards against before a run starts: a progress log
// that is the CSV itself, closed standard descriptors, credentials that
// would add headers to a request, secrets left readable in the process
// list or a core dump, and failures that are no fault of the CSV.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "e2e/e2e_util.h"
#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

std::size_t requests_to(const Sandbox& sandbox, const std::string& path) {
  std::size_t n = 0;
  for (const auto& line : lines_of(read_file(sandbox.output_path()))) n += line.find(" " + path + " ") != std::string::npos;
  return n;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SafetyCli, AProgressLogThatIsTheCsvIsRefusedBeforeAnythingHappens) {
  struct Case {
    std::string name;
    std::function<std::string(const TempDir&)> prepare;  // returns the --logfile value, or "" for the default
  };
  std::vector<Case> cases = {
      {"the same path", [](const TempDir& d) { return d.file("data.csv"); }},
      {"another spelling of it", [](const TempDir& d) { return d.path() + "/./sub/../data.csv"; }},
      {"a link to it",
       [](const TempDir& d) {
         std::filesystem::create_symlink(d.file("data.csv"), d.file("link.log"));
         return d.file("link.log");
       }},
      {"a hard link to it",
       [](const TempDir& d) {
         std::filesystem::create_hard_link(d.file("data.csv"), d.file("hard.log"));
         return d.file("hard.log");
       }},
      {"the default log path, a link to it",
       [](const TempDir& d) {
         std::filesystem::create_symlink("data.csv", d.file("data.csv.log"));
         return std::string();
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("sub"));
    Sandbox sandbox(dir.path());
    const std::string csv_text = make_csv(3);
    write_file(dir.file("data.csv"), csv_text);
    std::string logfile = c.prepare(dir);
    auto before = names_in(dir.path());
    // No credentials: a prompt would show on standard output.
    std::vector<std::string> args = {"--csv", dir.file("data.csv"), "--server", sandbox.url()};
    if (!logfile.empty()) args.insert(args.end(), {"--logfile", logfile});
    ProcessResult r = run_lodestow(args, "r\n", false);
    EXPECT_EQ(r.status, 2) << c.name << r.out << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << c.name << r.err;
    EXPECT_NE(r.err.find("is the csv file"), std::string::npos) << c.name << r.err;
    EXPECT_EQ(read_file(dir.file("data.csv")), csv_text) << c.name;
    EXPECT_EQ(names_in(dir.path()), before) << c.name;
    EXPECT_EQ(requests_to(sandbox, "/api/v2/auth/login/") + requests_to(sandbox, "/api/v2/scm/upload/"), 0u)
        << c.name;
  }
}

TEST(SafetyCli, ClosedStandardDescriptorsTakeNoFileTheirPlace) {
  TempDir dir;
  Sandbox sandbox(dir.path());
  std::string csv = dir.file("data.csv");
  write_file(csv, "extended_id,batch\n" + std::string(sandbox_email) + "x,L-1\n" + sandbox_password + "xx,L-2\n");

  // Standard input closed: the prompt finds no answer instead of reading the CSV.
  ProcessRequest closed_input = lodestow_request({"--csv", csv, "--server", sandbox.url()}, {}, false);
  closed_input.closed_descriptors = {0};
  ProcessResult r = run_process(closed_input);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_TRUE(lines_of(r.err).front().starts_with("Usage error: standard input ended at the question \"Email on "
                                                  "the system\"")) << r.err;
  EXPECT_EQ(requests_to(sandbox, "/api/v2/auth/login/"), 0u);
  EXPECT_FALSE(file_exists(csv + ".log"));

  // Standard input and output closed: the lines written for standard
  // output land neither in the log nor on the connection to the service.
  write_file(csv, make_csv(2500));
  ProcessRequest closed_output =
      lodestow_request({"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, "--verbose"}, {}, false);
  closed_output.closed_descriptors = {0, 1};
  ProcessResult uploaded = run_process(closed_output);
  EXPECT_EQ(uploaded.status, 0) << uploaded.err;
  auto keys = sandbox.received_keys();
  EXPECT_EQ(keys.size(), 2500u);
  std::string log = read_file(csv + ".log");
  EXPECT_EQ(log.substr(0, 32), "{\"posted_keys\": [\"K0000000000\", ");
  EXPECT_EQ(log.substr(log.size() - 15), "\"K0000002499\"]}");
}

TEST(SafetyCli, CredentialsHoldingControlCharactersAreRefusedByName) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> environment;
    std::string named;  // the start of the one error line
  };
  std::vector<Case> cases = {
      {{"--token", "abc\r\nX-Injected: evil"}, {}, "Usage error: --token holds a control character (0x0D)"},
      {{"--token", std::string(sandbox_token) + "\r"}, {}, "Usage error: --token ends with a carriage return (CR)"},
      {{"--user", "ops@example.com\n", "--password", "pw"}, {}, "Usage error: --user ends with a line feed (LF)"},
      {{"--user", "ops@example.com", "--password", "p\tw"}, {}, "Usage error: --password holds a control character (0x09)"},
      {{}, {"LODESTOW_TOKEN=" + std::string(sandbox_token) + "\r"},
       "Usage error: LODESTOW_TOKEN ends with a carriage return (CR)"},
      {{"--user", "ops@example.com"}, {"LODESTOW_PASSWORD=p\x1bw"},
       "Usage error: LODESTOW_PASSWORD holds a control character (0x1B)"},
  };
  TempDir dir;
  Sandbox sandbox(dir.path());
  write_file(dir.file("data.csv"), make_csv(3));
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--csv", dir.file("data.csv"), "--server", sandbox.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessRequest request = lodestow_request(args, {}, false);
    request.environment.insert(request.environment.end(), c.environment.begin(), c.environment.end());
    ProcessResult r = run_process(request);
    EXPECT_EQ(r.status, 2) << c.named << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.named;
    ASSERT_EQ(lines_of(r.err).size(), 1u) << c.named << r.err;
    EXPECT_EQ(r.err.rfind(c.named, 0), 0u) << r.err;
  }
  EXPECT_EQ(requests_to(sandbox, "/api/v2/auth/login/") + requests_to(sandbox, "/api/v2/scm/upload/"), 0u);
  EXPECT_FALSE(file_exists(dir.file("data.csv.log")));
}

// A running upload, seen from another process: the token is not in the
// process list, and the process may not dump core.
TEST(SafetyCli, TheTokenIsWipedFromTheProcessListAndCoreDumpsAreOff) {
  TempDir dir;
  std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(3000));
  const std::string token = "Token-visible-in-ps-otherwise";
  Sandbox sandbox(dir.path(), {"--token", token, "--delay-ms", "400"});
  BackgroundProcess client({lodestow_binary(), "--csv", csv, "--server", sandbox.url(), "--token=" + token},
                           dir.file("client-output.txt"));
  const std::string proc = "/proc/" + std::to_string(client.pid());
  std::string cmdline;
  for (int i = 0; i < 500 && read_file(csv + ".log").find("K0000000999") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cmdline = read_file(proc + "/cmdline");
  std::string limits = read_file(proc + "/limits");
  EXPECT_NE(cmdline.find("--token="), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find(token), std::string::npos) << cmdline;
  std::string core_line;
  for (const auto& line : lines_of(limits)) {
    if (line.starts_with("Max core file size")) core_line = line;
  }
  EXPECT_NE(core_line.find(" 0 "), std::string::npos) << limits;
  EXPECT_EQ(core_line.find("unlimited"), std::string::npos) << core_line;
  EXPECT_EQ(client.wait(), 0) << read_file(dir.file("client-output.txt"));
}

TEST(SafetyCli, OutOfMemoryHasAStatusOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#else
  // A row of 100 MB is within the record limit, but its buffer cannot grow
  // under a 128 MiB address-space limit.
  TempDir dir;
  std::string csv = dir.file("data.csv");
  write_file(csv, "extended_id,batch\nK000000001," + std::string(100'000'000, 'a') + "\n");
  ProcessRequest request = lodestow_request({"--csv", csv, "--token", "t", "--dry-run"}, {}, false);
  request.memory_limit = 128L << 20;
  ProcessResult r = run_process(request);
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_EQ(lines_of(r.err), std::vector<std::string>{"Unexpected failure: out of memory."});
#endif
}

// Batch systems limit a job's address space (systemd's LimitAS=, ulimit -v,
// a grid engine's h_vmem). The run sets aside address space in proportion
// to what it holds: a small check, a file checked on eight threads and an
// upload with requests in parallel all fit in 512 MiB.
TEST(SafetyCli, RunsUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer sets aside terabytes of address space for itself";
#else
  constexpr long limit = 512L << 20;
  TempDir dir;
  Sandbox sandbox(dir.path());
  struct Case {
    std::string name;
    std::size_t rows;
    std::vector<std::string> args;
    std::vector<std::string> environment;
  };
  const std::vector<Case> cases = {
      {"a check of five rows", 5, {"--dry-run"}, {}},
      {"a check on eight threads", 200000, {"--dry-run"}, {"LODESTOW_CHECK_THREADS=8"}},
      {"an upload, four requests at a time", 5000,
       {"--server", sandbox.url(), "--token", sandbox_token, "--parallel", "4"}, {}},
  };
  for (const Case& c : cases) {
    const std::string csv = dir.file(std::to_string(c.rows) + ".csv");
    write_file(csv, make_csv(c.rows));
    std::vector<std::string> args = {"--csv", csv};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessRequest request = lodestow_request(args, {}, false);
    request.environment.insert(request.environment.end(), c.environment.begin(), c.environment.end());
    request.memory_limit = limit;
    ProcessResult r = run_process(request);
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
  }
  EXPECT_EQ(sandbox.received_keys().size(), 5000u);
#endif
}

}  // namespace
}  // namespace lodestow::testing
