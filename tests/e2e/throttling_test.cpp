// A service that asks for fewer requests: the run waits and sends again with
// the same key, settles at the service's limit, and gives up only when the
// service took nothing for --throttle-timeout.
#include <gtest/gtest.h>

#include <iterator>
#include <regex>
#include <set>

#include "e2e/e2e_util.h"
#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

struct Upload {
  TempDir dir;
  std::string csv = dir.file("data.csv");
  std::string log = csv + ".log";

  explicit Upload(std::size_t rows) { write_file(csv, make_csv(rows)); }

  std::vector<std::string> args(const Sandbox& sandbox, std::vector<std::string> extra = {}) const {
    std::vector<std::string> all = {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
};

void expect_every_row_once(const Sandbox& sandbox, std::size_t rows) {
  const auto keys = sandbox.received_keys();
  EXPECT_EQ(keys.size(), rows);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), rows);
}

TEST(Throttling, ManyInFlightAgainstOneAtATimeCompletesWithEveryRowOnce) {
  // The run that once ended after 6 batches, smaller: every 429 used up one
  // of a batch's 4 retries while the allowance was still falling.
  Upload u(30000);
  Sandbox sandbox(u.dir.path(), {"--max-in-flight", "1", "--delay-ms", "100"});
  ProcessResult r = run_lodestow(u.args(sandbox, {"--parallel", "32"}));
  ASSERT_EQ(r.status, 0) << r.out;
  expect_every_row_once(sandbox, 30000);
  const auto stats = sandbox.stats();
  EXPECT_GT(stats["refused_in_flight"].get<int>(), 0);
  EXPECT_EQ(stats["peak_in_flight"].get<int>(), 1);
  EXPECT_NE(r.out.find("The service asks for fewer requests (HTTP 429): now up to "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("new ones wait"), std::string::npos) << "a concurrency limit gives no Retry-After";
  EXPECT_EQ(count_of(r.out, "retrying in"), 0u) << "one line per change of the allowance, not one per request";
}

TEST(Throttling, ARateLimitHoldsEveryStartForItsRetryAfter) {
  Upload u(8000);
  Sandbox sandbox(u.dir.path(), {"--max-rate", "2"});
  ProcessResult r = run_lodestow(u.args(sandbox, {"--parallel", "4"}));
  ASSERT_EQ(r.status, 0) << r.out;
  expect_every_row_once(sandbox, 8000);
  EXPECT_GT(sandbox.stats()["refused_rate"].get<int>(), 0);
  EXPECT_NE(r.out.find("The service asks for fewer requests (HTTP 429): now up to 3 batches in flight, new ones "
                       "wait 1 s."),
            std::string::npos)
      << r.out;
}

TEST(Throttling, OneAtATimeEachRefusalIsToldWithItsBatchAndNeverUsesUpTheRetries) {
  Upload u(2500);
  // More refusals than the 4 retries of a failed request.
  Sandbox sandbox(u.dir.path(), {"--fault", "2:busy:5"});
  ProcessResult r = run_lodestow(u.args(sandbox), {}, false);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(count_of(r.err, "Upload of batch 2 (rows 1001-2000): HTTP 503; retrying in "), 5u) << r.err;
  EXPECT_EQ(count_of(r.err, "retrying in"), 5u) << r.err;
  expect_every_row_once(sandbox, 2500);
}

// One at a time, a refusal without Retry-After means that fewer in flight
// cannot help: the starts are paced, a little slower than one per round
// trip, and the line says so. Before anything was taken there is no round
// trip to pace by.
TEST(Throttling, OneAtATimeARefusalWithoutAdvicePacesTheStarts) {
  Upload u(6000);
  Sandbox sandbox(u.dir.path(), {"--fault", "4:throttle:1"});
  ProcessResult r = run_lodestow(u.args(sandbox), {}, false);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::regex paced("The service asks for fewer requests \\(HTTP 429\\): now up to [0-9]+(\\.[0-9])? "
                         "batch(es)? a second\\.\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(r.err.begin(), r.err.end(), paced), std::sregex_iterator()), 1) << r.err;
  EXPECT_NE(r.err.find("Upload of batch 4 (rows 3001-4000): HTTP 429; retrying in "), std::string::npos) << r.err;
  expect_every_row_once(sandbox, 6000);

  Upload first(2000);
  Sandbox refusing_first(first.dir.path(), {"--fault", "1:throttle:1"});
  ProcessResult unpaced = run_lodestow(first.args(refusing_first), {}, false);
  ASSERT_EQ(unpaced.status, 0) << unpaced.err;
  EXPECT_EQ(unpaced.err.find("a second."), std::string::npos) << unpaced.err;
}

// A front server's rate limit refuses even one request at a time and gives
// no Retry-After: --parallel auto falls to one in flight, then paces its
// starts, and most requests are taken.
TEST(Throttling, AutoAgainstARateLimitWithoutRetryAfterPacesItsStarts) {
  // Five a second: slower than one at a time, even in a sanitizer build.
  Upload u(30000);
  Sandbox sandbox(u.dir.path(), {"--max-rate", "5", "--no-retry-after", "--delay-ms", "20"});
  ProcessResult r = run_lodestow(u.args(sandbox, {"--parallel", "auto"}), {}, false);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find(" batches a second.\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("new ones wait"), std::string::npos) << "no Retry-After to hold the starts\n" << r.err;
  expect_every_row_once(sandbox, 30000);
  const auto stats = sandbox.stats();
  EXPECT_GT(stats["refused_rate"].get<int>(), 0);
  EXPECT_LT(stats["refused_rate"].get<double>(), 0.5 * stats["uploads_received"].get<double>()) << stats.dump();
}

TEST(Throttling, ARetryAfterIsShownInWholeSeconds) {
  Upload u(3000);
  Sandbox sandbox(u.dir.path(), {"--max-rate", "1"});
  ProcessResult r = run_lodestow(u.args(sandbox), {}, false);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("Upload of batch 2 (rows 1001-2000): HTTP 429; retrying in 1 s.\n"), std::string::npos)
      << r.err;
  expect_every_row_once(sandbox, 3000);
}

// Retry-After as an HTTP date counts as much as one in seconds: the wait is
// until that moment (2 s ahead, so 2 or 3 s from the client's clock), not the
// run's own backoff.
TEST(Throttling, ARetryAfterGivenAsADateIsWaitedFor) {
  Upload u(1500);
  Sandbox sandbox(u.dir.path(), {"--fault", "2:busy-until:2"});
  ProcessResult r = run_lodestow(u.args(sandbox), {}, false);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string refused = "Upload of batch 2 (rows 1001-1500): HTTP 503; retrying in ";
  EXPECT_EQ(count_of(r.err, refused), 1u) << r.err;
  EXPECT_TRUE(count_of(r.err, refused + "2 s.\n") + count_of(r.err, refused + "3 s.\n") == 1) << r.err;
  expect_every_row_once(sandbox, 1500);
}

TEST(Throttling, GivesUpWhenTheServiceTookNothingForTheThrottleTimeout) {
  Upload u(2500);
  Sandbox sandbox(u.dir.path(), {"--fault", "2:throttle:1000000"});
  ProcessResult r = run_lodestow(u.args(sandbox, {"--parallel", "2", "--throttle-timeout", "3"}), {}, false);
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  const auto error_lines = lines_of(r.err);
  ASSERT_FALSE(error_lines.empty());
  EXPECT_EQ(error_lines.back(),
            "The service asked for fewer requests for 3 seconds and took no batch; 1 batch of this run is "
            "recorded in the progress log " + u.log + ".")
      << r.err;
  EXPECT_EQ(sandbox.received_keys().size(), 1000u);
}

// One at a time, each refusal tells its wait; a wait the timeout ends first
// is not told, since the run gives up before it is over. The first wait
// (0.5 s, give or take a quarter) ends within the second; the next (1 s,
// give or take a quarter) does not.
TEST(Throttling, AWaitThatTheTimeoutEndsFirstIsNotAnnounced) {
  Upload u(2500);
  Sandbox sandbox(u.dir.path(), {"--fault", "2:busy:1000000"});
  ProcessResult r = run_lodestow(u.args(sandbox, {"--throttle-timeout", "1"}), {}, false);
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_EQ(count_of(r.err, "Upload of batch 2 (rows 1001-2000): HTTP 503; retrying in "), 1u) << r.err;
  ASSERT_FALSE(r.err.empty());
  EXPECT_TRUE(lines_of(r.err).back().starts_with("The service asked for fewer requests for 1 second and took no "
                                                 "batch;"))
      << r.err;
}

TEST(Throttling, TheTimeoutIsAPositiveNumberOfSeconds) {
  Upload u(10);
  for (const std::string bad : {"0", "-1", "ten", "1.5"}) {
    ProcessResult r = run_lodestow({"--csv", u.csv, "--throttle-timeout", bad, "--dry-run"}, {}, false);
    EXPECT_EQ(r.status, 2) << bad << r.err;
  }
  ProcessResult help = run_lodestow({"--help"});
  EXPECT_NE(help.out.find("Give up when the service takes no batch for this long while asking for fewer requests "
                          "(default 600)"),
            std::string::npos)
      << help.out;
}

}  // namespace
}  // namespace lodestow::testing
