// The nightly recipe of examples/cron as it is shipped: its crontab line run
// as cron runs it (/bin/sh with cron's bare environment, no standard input),
// its paths pointed at a scratch folder and the sandbox. Cron mails what a
// job writes on standard error: a clean night must write nothing there, and
// a night that needs a person must.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "e2e/e2e_util.h"
#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

// A crontab line that sets a variable for every job (MAILTO=...).
bool sets_variable(const std::string& line) {
  const auto equals = line.find('=');
  return equals != std::string::npos && line.find_first_of(" \t") > equals;
}

// The command of the crontab's one job line: what follows its five time fields.
std::string crontab_command() {
  for (const std::string& line : lines_of(read_file(LODESTOW_SOURCE_DIR "/examples/cron/lodestow.crontab"))) {
    if (line.empty() || line[0] == '#' || sets_variable(line)) continue;
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5; ++i) fields >> field;
    std::string command;
    std::getline(fields >> std::ws, command);
    return command;
  }
  return {};
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class CronNight {
 public:
  CronNight() {
    ::mkdir(dir_.file(".config").c_str(), 0700);
    ::mkdir(dir_.file(".config/lodestow").c_str(), 0700);
    ::mkdir(dir_.file("log").c_str(), 0700);
    write_file(dir_.file(".config/lodestow/token"), std::string(sandbox_token) + "\n");
    ::chmod(dir_.file(".config/lodestow/token").c_str(), 0600);
  }

  std::string csv() const { return dir_.file("data.csv"); }
  std::string summaries() const { return dir_.file("log/summary.jsonl"); }

  ProcessResult run(const Sandbox& sandbox) const {
    std::string command = crontab_command();
    command = replaced(command, "/usr/bin/lodestow", lodestow_binary());
    command = replaced(command, "--server api.corvane.example", "--server " + sandbox.url());
    command = replaced(command, "/srv/exports/lots/data.csv", csv());
    command = replaced(command, "/var/log/lodestow/", dir_.path() + "/log/");
    ProcessRequest request;
    request.args = {"/usr/bin/env", "-i", "HOME=" + dir_.path(), "LOGNAME=nightly", "SHELL=/bin/sh",
                    "PATH=/usr/bin:/bin", "/bin/sh", "-c", command};
    return run_process(request);
  }

 private:
  TempDir dir_;
};

TEST(Examples, TheCronLineMailsOnlyTheNightsThatNeedAPerson) {
  const std::string command = crontab_command();
  ASSERT_NE(command.find("/usr/bin/lodestow"), std::string::npos) << command;
  ASSERT_NE(command.find("--server api.corvane.example"), std::string::npos) << command;
  EXPECT_NE(command.find("--retry-for 30m"), std::string::npos) << command;
  EXPECT_NE(read_file(LODESTOW_SOURCE_DIR "/examples/cron/lodestow.crontab").find("\nMAILTO="), std::string::npos);
  // Cron turns a % into a line end.
  EXPECT_EQ(command.find('%'), std::string::npos) << command;

  TempDir sandbox_dir;
  Sandbox sandbox(sandbox_dir.path());
  CronNight night;
  write_file(night.csv(), make_csv(2500));

  // A clean night: nothing to mail, one JSON line in the file.
  ProcessResult clean = night.run(sandbox);
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.err, "");
  EXPECT_EQ(clean.out, "");
  EXPECT_EQ(sandbox.received_keys().size(), 2500u);

  // The next night the export has grown; the service refuses an upload.
  write_file(night.csv(), make_csv(3000));
  sandbox.restart({"--fault", "1:status:400"});
  ProcessResult failed = night.run(sandbox);
  EXPECT_EQ(failed.status, 3) << failed.err;
  EXPECT_NE(failed.err.find("Upload failed for batch 1 (rows 2501-3000): HTTP 400"), std::string::npos)
      << failed.err;
  EXPECT_EQ(failed.out, "");

  // Then the export itself has a fault.
  write_file(night.csv(), make_csv(3000) + "K0000000001,L-1,2027-01-15\n");
  ProcessResult faulty = night.run(sandbox);
  EXPECT_EQ(faulty.status, 1) << faulty.err;
  EXPECT_EQ(faulty.err,
            "Invalid row 3001. Key value K0000000001 is a duplicate.\n"
            "--report FILE lists every fault of the file in one pass.\n");

  const std::vector<std::string> summaries = lines_of(read_file(night.summaries()));
  ASSERT_EQ(summaries.size(), 3u);
  std::vector<std::string> statuses;
  for (const std::string& line : summaries) {
    const auto summary = nlohmann::json::parse(line);
    statuses.push_back(summary["status"]);
    EXPECT_EQ(summary["csv"], night.csv());
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"completed", "failed", "invalid"}));
}

}  // namespace
}  // namespace lodestow::testing
