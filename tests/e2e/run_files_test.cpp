// No file a run writes may be another file of the same run: the CSV, the
// progress log, the row digests and the lock file beside it, the report and
// the rejects file. Paths are compared by what they would name, on the first
// run too, when the log and its companions do not exist yet.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "e2e/e2e_util.h"
#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    names.push_back(entry.path().lexically_relative(dir));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t requests_to(const Sandbox& sandbox, const std::string& path) {
  std::size_t n = 0;
  for (const auto& line : lines_of(read_file(sandbox.output_path()))) n += line.find(" " + path + " ") != std::string::npos;
  return n;
}

// Run in the folder of data.csv, with paths as an operator types them.
TEST(RunFiles, TwoFilesOfARunThatWouldBeOneAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after --csv data.csv; DIR stands for the folder's absolute path
    std::string message;
  };
  const std::string rejects_advice = "; give --rejects a path of its own.";
  const std::string report_advice = "; give --report a path of its own.";
  const std::vector<Case> cases = {
      {"rejects on the new log, as ./",
       {"--keep-going", "--rejects", "./data.csv.log"},
       "the rejects file ./data.csv.log is the progress log data.csv.log" + rejects_advice},
      {"rejects on the new log, absolute and relative",
       {"--logfile", "DIR/x.log", "--keep-going", "--rejects", "x.log"},
       "the rejects file x.log is the progress log DIR/x.log" + rejects_advice},
      {"report on the new log, as ./",
       {"--report", "./data.csv.log"},
       "the report ./data.csv.log is the progress log data.csv.log" + report_advice},
      {"report on the new log, through a folder's other name",
       {"--report", "sub/../data.csv.log", "--dry-run"},
       "the report sub/../data.csv.log is the progress log data.csv.log" + report_advice},
      {"report on the row digests",
       {"--report", "data.csv.log.rows"},
       "the report data.csv.log.rows is the row digests of the progress log data.csv.log.rows" + report_advice},
      {"report on the record of sends",
       {"--report", "data.csv.log.sends"},
       "the report data.csv.log.sends is the record of sends of the progress log data.csv.log.sends" +
           report_advice},
      {"rejects on the lock file",
       {"--keep-going", "--rejects", "./data.csv.log.lock"},
       "the rejects file ./data.csv.log.lock is the lock file of the progress log data.csv.log.lock" +
           rejects_advice},
      {"rejects on the report, neither there yet",
       {"--report", "DIR/faults.csv", "--keep-going", "--rejects", "./faults.csv"},
       "the rejects file ./faults.csv is the report DIR/faults.csv" + rejects_advice},
      {"the default rejects file on the log",
       {"--logfile", "data.rejects.csv", "--keep-going"},
       "the rejects file data.rejects.csv is the progress log data.rejects.csv" + rejects_advice},
      {"a log on the csv file",
       {"--logfile", "./data.csv"},
       "the progress log ./data.csv is the csv file data.csv; give --logfile another path."},
      {"report on the file a link as log leads to",
       {"--logfile", "link.log", "--report", "target.log"},
       "the report target.log is the progress log link.log" + report_advice},
      {"report on the link that is the log",
       {"--logfile", "link.log", "--report", "./link.log"},
       "the report ./link.log is the progress log link.log" + report_advice},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string root = std::filesystem::canonical(dir.path()).string();
    Sandbox sandbox(dir.path());
    write_file(dir.file("data.csv"), make_csv(20));
    std::filesystem::create_directory(dir.file("sub"));
    // A link to a log not written yet: the log is written through it.
    ASSERT_EQ(::symlink("target.log", dir.file("link.log").c_str()), 0);
    const auto before = names_in(dir.path());
    std::vector<std::string> args = {"--csv", "data.csv", "--server", sandbox.url(), "--token", sandbox_token,
                                     "--json"};
    for (std::string arg : c.args) {
      if (arg.starts_with("DIR/")) arg.replace(0, 3, root);
      args.push_back(arg);
    }
    ProcessRequest request = lodestow_request(args, {}, false);
    request.cwd = dir.path();
    ProcessResult r = run_process(request);
    std::string message = "Usage error: " + c.message;
    for (std::size_t at; (at = message.find("DIR/")) != std::string::npos;) message.replace(at, 3, root);
    EXPECT_EQ(r.status, 2) << c.name << r.err;
    EXPECT_EQ(r.err, message + "\n") << c.name;
    EXPECT_EQ(nlohmann::json::parse(r.out)["failure"]["message"], message) << c.name;
    EXPECT_EQ(names_in(dir.path()), before) << c.name << ": nothing written";
    EXPECT_EQ(requests_to(sandbox, "/api/v2/auth/login/") + requests_to(sandbox, "/api/v2/scm/upload/"), 0u)
        << c.name;
  }
}

// One folder seen through two mounts has two real paths: a rejects file in
// the one would replace a log not written yet in the other. The mount is made
// in a mount namespace of the run's own, where the system allows one.
TEST(RunFiles, AFolderThroughTwoMountsIsOneFolder) {
  TempDir dir;
  Sandbox sandbox(dir.path());
  write_file(dir.file("data.csv"), make_csv(20));
  std::filesystem::create_directory(dir.file("real"));
  std::filesystem::create_directory(dir.file("alias"));
  const std::string mount_then_run = "mount --bind real alias || exit 97; exec \"$@\"";
  ProcessRequest probe;
  probe.args = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", mount_then_run, "sh", "true"};
  probe.cwd = dir.path();
  if (const ProcessResult p = run_process(probe); p.status != 0) {
    GTEST_SKIP() << "mount namespaces or bind mounts are not allowed here (unshare -m: " << p.err << ")";
  }
  ProcessRequest request =
      lodestow_request({"--csv", "data.csv", "--server", sandbox.url(), "--token", sandbox_token, "--logfile",
                        "real/night.log", "--keep-going", "--rejects", "alias/night.log"},
                       {}, false);
  request.args.insert(request.args.begin(), {"/usr/bin/unshare", "-m", "/bin/sh", "-c", mount_then_run, "sh"});
  request.cwd = dir.path();
  const ProcessResult r = run_process(request);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err, "Usage error: the rejects file alias/night.log is the progress log real/night.log; give --rejects "
                   "a path of its own.\n");
  EXPECT_EQ(requests_to(sandbox, "/api/v2/scm/upload/"), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("real/night.log")));
}

// Only what the run itself would have left is tidied beside the log: the
// CSV, the report and the rejects file stay whatever their names, and so
// does a file whose name is the temporary's prefix with more after it.
TEST(RunFiles, FilesNamedLikeTheLogsTemporariesAreKept) {
  TempDir dir;
  Sandbox sandbox(dir.path());
  const std::string csv = make_csv(20);
  write_file(dir.file("export.tmp.v2.csv"), csv);
  write_file(dir.file("export.tmp.report"), "an earlier report");  // six letters, as a temporary has
  write_file(dir.file("export.tmp.Ab12Cd"), "{\"posted_keys\": [\"K00");  // a killed run's temporary
  ProcessRequest request =
      lodestow_request({"--csv", "export.tmp.v2.csv", "--server", sandbox.url(), "--token", sandbox_token,
                        "--logfile", "export", "--report", "export.tmp.report"},
                       {}, false);
  request.cwd = dir.path();
  const ProcessResult r = run_process(request);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("export.tmp.v2.csv")), csv);
  EXPECT_TRUE(std::filesystem::exists(dir.file("export.tmp.report")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("export.tmp.Ab12Cd")));
  EXPECT_EQ(requests_to(sandbox, "/api/v2/scm/upload/"), 1u);
}

}  // namespace
}  // namespace lodestow::testing
