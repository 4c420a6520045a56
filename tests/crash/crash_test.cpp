// Kills lodestow with SIGKILL at random moments of a 20,000-row upload, or
// inside the first bytes of an append to the progress log (a preloaded
// library tears the append's write and kills the run there), or stops it
// with a file size limit that falls inside its next append to the
// progress log, and resumes it, again and again, against the real sandbox,
// with one batch in flight and with four (--parallel 4), the latter also
// against a sandbox that takes only two at once, as is --parallel auto,
// which finds that limit as it goes. After every stop
// the progress log must be whole, or cut short inside its list of keys (a
// kill inside an append), list only rows the sandbox took, and lack at most
// the batches that were in flight; every resumed run must take the log's
// lock and find the CSV file as it was checked; at the end every row must
// have arrived, and a row may have arrived twice only if its batch was in
// flight at a kill (taken by the sandbox, not yet in the log). Against a
// sandbox that honours Idempotency-Key no row may be applied
// twice at all: each such resend must show up as a dropped repeat.
//
// In the changing mode, some rows get new values between a kill and the
// next run, as a nightly export would: a changed row is a new send, so the
// service must end holding every row's last value, and apply no send twice
// (no two batches it applied hold the same items).
//
// The kill moments come from std::mt19937 with a seed printed at the start
// (LODESTOW_CRASH_SEED sets another); LODESTOW_CRASH_KILLS raises the number
// of kills above the 20 that CI runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crash/child_process.h"
#include "crash/crash_rows.h"
#include "crash/kill_plan.h"
#include "crash/log_state.h"
#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t row_count = 20000;
constexpr std::size_t batch_rows = crash_batch_rows;
constexpr std::size_t fresh_log_size = 19;  // {"posted_keys": []}
// The sandbox's pause per upload stretches a run to about 0.7 s, so that the
// kills spread over start-up, requests and log rewrites alike.
constexpr int sandbox_delay_ms = 30;
constexpr unsigned default_seed = 20250611;
constexpr std::size_t default_kills = 20;
constexpr std::chrono::seconds default_kill_time{120};
constexpr milliseconds run_limit{120000};
constexpr milliseconds settle_limit{10000};

std::size_t env_number(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::stoul(text);
}

struct Settings {
  unsigned seed;
  std::size_t kills;
  Clock::duration kill_time;  // no run is killed after this; the upload is finished instead
};

Settings settings() {
  Settings s{};
  s.seed = static_cast<unsigned>(env_number("LODESTOW_CRASH_SEED", default_seed));
  s.kills = std::max(default_kills, env_number("LODESTOW_CRASH_KILLS", default_kills));
  s.kill_time = std::max<Clock::duration>(default_kill_time, std::chrono::seconds(2 * s.kills));
  return s;
}

std::string last_line(const std::string& output) {
  const auto end = output.find_last_not_of('\n');
  if (end == std::string::npos) return {};
  const auto newline = output.rfind('\n', end);
  const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
  return output.substr(begin, end + 1 - begin);
}

std::string first_few(const std::set<std::string>& keys) {
  std::string out;
  std::size_t shown = 0;
  for (const auto& key : keys) {
    if (shown++ == 5) return out + " ...";
    out += (out.empty() ? "" : " ") + key;
  }
  return out;
}

std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

struct Mode {
  const char* name;
  std::vector<std::string> sandbox_args;
  bool honours_idempotency;
  std::size_t parallel = 1;  // batches lodestow keeps in flight (--parallel); 0: auto
  std::size_t most_in_flight() const { return parallel == 0 ? 64 : parallel; }
  std::string parallel_option() const { return parallel == 0 ? "auto" : std::to_string(parallel); }
  // --keep-going against a sandbox that refuses the rows crash_rows.h names:
  // their batches are split in halves, and halves are in flight at kills.
  bool keep_going = false;
  // Rows change values between runs (each change a value never sent before).
  bool changes_values = false;
};

struct Tally {
  std::size_t rounds = 0;
  std::size_t runs = 0;
  std::size_t kills = 0;
  std::size_t ended_before_kill = 0;
  std::map<std::size_t, std::size_t> kill_phases;  // index into phases
  std::size_t timed_kills = 0;      // the others were aimed at a verbose line
  std::size_t in_flight_kills = 0;  // kills after which a batch this run sent was taken, not logged
  std::size_t most_in_flight = 0;   // the most rows taken, not logged, after one kill
  std::size_t tmp_left = 0;         // kills that left a temporary file: they landed in a whole rewrite
  std::size_t cut_logs = 0;         // kills that left the log cut short: they landed in an append
  std::size_t size_limit_stops = 0;  // runs stopped by the file size limit inside an append
  std::size_t torn_appends = 0;      // runs killed inside an append by the preloaded library
  std::size_t duplicated_keys = 0;
  std::size_t extra_receipts = 0;
  std::size_t dropped_repeats = 0;
  std::size_t changed_rows = 0;  // row values changed between runs
};

// One complete upload of a fresh file to a fresh sandbox, killed and resumed
// until a run completes.
class CrashRound {
 public:
  CrashRound(const Mode& mode, std::string context) : mode_(mode), context_(std::move(context)) {
    std::vector<std::string> args = {"--delay-ms", std::to_string(sandbox_delay_ms)};
    args.insert(args.end(), mode.sandbox_args.begin(), mode.sandbox_args.end());
    if (mode.keep_going) args.insert(args.end(), {"--refuse", crash_refused_lot});
    sandbox_.emplace(dir_.path(), args);
    write_file(csv_, crash_csv(row_count, mode.keep_going));
  }

  // Runs are killed until kill_until, or until the tally holds `kills`
  // kills; the run after that is left to complete the upload.
  void run(std::mt19937& random, Clock::time_point kill_until, std::size_t kills, Tally& tally) {
    std::vector<std::string> args = {lodestow_binary(), "--csv", csv_, "--server", sandbox_->url(),
                                     "--token", sandbox_token, "--verbose",
                                     "--parallel", mode_.parallel_option()};
    if (mode_.keep_going) args.push_back("--keep-going");
    for (std::size_t run = 1;; ++run) {
      if (mode_.changes_values && run > 1) change_values(random, run, tally);
      ++tally.runs;
      record_before_ = read_file(sandbox_->record_path()).size();
      temporaries_before_ = temporary_files();
      const bool kill_it = tally.kills < kills && Clock::now() < kill_until;
      KillPlan plan = kill_it ? draw_kill_plan(random) : KillPlan{};
      // A file size limit stops the digest file first, and keys logged
      // without a digest count as unchanged: changes to them are not sent,
      // by design. The changing mode kills instead.
      while (mode_.changes_values && plan.limit_above > 0) plan = draw_kill_plan(random);
      const bool size_limited = plan.limit_above > 0;
      const long size_limit =
          size_limited ? static_cast<long>(std::max(log_size(), fresh_log_size)) + plan.limit_above : -1;
      // An existing log is resumed ("r"); the first run has no log and reads nothing.
      const bool torn = plan.tear_append > 0;
      std::vector<std::string> environment;
      if (torn) {
        environment = {"LD_PRELOAD=" TEAR_APPEND_LIBRARY,
                       "LODESTOW_TEAR_APPEND=" + std::to_string(plan.tear_append) + " " +
                           std::to_string(plan.tear_bytes),
                       // A sanitizer build wants its runtime first; the preloaded library comes before it.
                       "ASAN_OPTIONS=verify_asan_link_order=0"};
      }
      ChildProcess child(args, "r\n", size_limit, environment);
      ChildEnding ending;
      if (kill_it && !size_limited && !torn) {
        const auto started = Clock::now();
        if (plan.marker.empty()) {
          child.read_output_until(started + milliseconds(plan.delay_ms));
        } else {
          child.read_output_until(started + run_limit, plan.marker, plan.count);
          std::this_thread::sleep_for(std::chrono::microseconds(plan.extra_us));
        }
        ending = child.kill_and_reap();
      } else {
        ending = child.finish(run_limit);
      }
      const std::string where =
          context_ + ", run " + std::to_string(run) + ", " + (kill_it ? plan.describe() : "no kill") + ": ";
      // A killed run leaves the lock to the kernel and the CSV file as it was.
      ASSERT_EQ(child.output().find("Another run is using the progress log"), std::string::npos)
          << where << "the run could not take the log's lock\n" << child.output();
      ASSERT_EQ(child.output().find("The csv file changed after it was checked"), std::string::npos)
          << where << "the run found the CSV file changed\n" << child.output();
      // Unless the mode changes it, the file never changes: a row sent
      // again for a digest would be a fault.
      if (!mode_.changes_values) {
        ASSERT_EQ(child.output().find("changed since"), std::string::npos)
            << where << "the run found rows changed\n" << child.output();
      }
      // A run that gets through under the limit (the digest file, which fails
      // first, is not needed to finish) ends as any finished run does.
      const int finished_status = mode_.keep_going ? 6 : 0;
      if (size_limited && !ending.timed_out && ending.status != finished_status) {
        ASSERT_EQ(ending.status, 4) << where << child.output();
        // The record of sends, which holds each request's body, may reach
        // the limit before the log does.
        ASSERT_TRUE(child.output().find("Could not write the progress log " + log_ + ": File too large") !=
                        std::string::npos ||
                    child.output().find("Could not write the record of sends " + log_ + ".sends: File too large") !=
                        std::string::npos)
            << where << child.output();
        ++tally.kills;
        ++tally.size_limit_stops;
        check_after_kill(where, tally);
        if (::testing::Test::HasFatalFailure()) return;
        continue;
      }
      if (torn && !ending.timed_out && ending.status == 128 + SIGKILL) {
        ++tally.kills;
        ++tally.torn_appends;
        ++tally.kill_phases[phase_of(child.output())];
        check_after_kill(where, tally);
        if (::testing::Test::HasFatalFailure()) return;
        continue;
      }
      if (!ending.killed) {
        ASSERT_FALSE(ending.timed_out) << where << "the run did not end\n" << child.output();
        ASSERT_EQ(ending.status, mode_.keep_going ? 6 : 0) << where << "the run failed\n" << child.output();
        if (kill_it) ++tally.ended_before_kill;
        return;
      }
      ++tally.kills;
      ++tally.kill_phases[phase_of(child.output())];
      if (plan.marker.empty()) ++tally.timed_kills;
      check_after_kill(where + "(its last line: \"" + last_line(child.output()) + "\") ", tally);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  void check_after_kill(const std::string& where, Tally& tally) {
    // The killed run's last request may still be in the sandbox; once it has
    // been applied or dropped, the record shows everything the run sent.
    std::this_thread::sleep_for(milliseconds(sandbox_delay_ms));
    ASSERT_TRUE(wait_until_port_idle(sandbox_->port(), settle_limit))
        << where << "the sandbox still holds a connection of the killed run";

    const LogState log = read_log(log_);
    ASSERT_TRUE(log.problem.empty()) << where << log.problem;
    if (!log.exists) {
      ASSERT_FALSE(log_seen_) << where << "the progress log vanished";
      return;
    }
    log_seen_ = true;
    if (temporary_files() > temporaries_before_) ++tally.tmp_left;
    if (log.cut) ++tally.cut_logs;

    const std::set<std::string> listed(log.keys.begin(), log.keys.end());
    // A changed row sent again is in the log twice until the next start.
    if (!mode_.changes_values) {
      ASSERT_EQ(listed.size(), log.keys.size()) << where << "the progress log lists a key twice";
    }
    const auto received_list = sandbox_->received_keys();
    const std::set<std::string> received(received_list.begin(), received_list.end());
    const std::set<std::string> never_received = minus(listed, received);
    ASSERT_TRUE(never_received.empty()) << where << "the progress log lists " << never_received.size()
                                        << " rows the sandbox never took: " << first_few(never_received);
    // Batches here start at multiples of the batch size. Past the last whole
    // batch, a cut log holds part of the batch whose append was cut: the
    // sandbox took that batch, and the next run sends it again whole.
    // With --keep-going the log also holds halves; the lock file tells where
    // the cut append began.
    const std::size_t whole_batches = !log.cut ? log.keys.size()
                                      : mode_.keep_going || mode_.changes_values
                                          ? keys_before_recorded_length(log_, log)
                                                         : log.keys.size() / batch_rows * batch_rows;
    const std::set<std::string> logged(log.keys.begin(),
                                       log.keys.begin() + static_cast<std::ptrdiff_t>(whole_batches));
    ASSERT_GE(logged.size(), logged_before_)
        << where << "the progress log shrank from " << logged_before_ << " to " << logged.size() << " keys";

    const std::set<std::string> in_flight = minus(received, logged);
    ASSERT_LE(in_flight.size(), mode_.most_in_flight() * batch_rows)
        << where << in_flight.size() << " rows were taken by the sandbox but are not in the log, more than "
        << mode_.parallel_option() << " batch(es) in flight: " << first_few(in_flight);
    in_flight_.insert(in_flight.begin(), in_flight.end());
    tally.most_in_flight = std::max(tally.most_in_flight, in_flight.size());

    if (!in_flight.empty() && read_file(sandbox_->record_path()).size() > record_before_) ++tally.in_flight_kills;
    logged_before_ = logged.size();
  }

  void check_end(Tally& tally) {
    const std::string where = context_ + ", after the completed run: ";
    const LogState log = read_log(log_);
    ASSERT_TRUE(log.exists) << where << "no progress log";
    ASSERT_TRUE(log.problem.empty()) << where << log.problem;
    ASSERT_FALSE(log.cut) << where << "the progress log is cut short";
    ASSERT_EQ(temporary_files(), 0u) << where << "temporary files of the log were left behind";
    const std::vector<std::string> keys = crash_keys(row_count, mode_.keep_going);
    // With several batches in flight the log follows the order of the answers.
    std::vector<std::string> logged = log.keys;
    if (mode_.parallel != 1 || mode_.changes_values) std::sort(logged.begin(), logged.end());
    if (mode_.changes_values) logged.erase(std::unique(logged.begin(), logged.end()), logged.end());
    ASSERT_TRUE(logged == keys) << where << "the progress log does not list every row once"
                                << (mode_.parallel != 1 ? "" : ", in file order") << " (" << log.keys.size()
                                << " keys)";

    if (mode_.changes_values) {
      check_last_values(where, tally);
      return;
    }
    std::unordered_map<std::string, std::size_t> receipts;
    for (const auto& key : sandbox_->received_keys()) ++receipts[key];
    std::set<std::string> missing;
    for (const auto& key : keys) {
      if (!receipts.contains(key)) missing.insert(key);
    }
    ASSERT_TRUE(missing.empty()) << where << missing.size()
                                 << " rows never reached the sandbox: " << first_few(missing);
    ASSERT_EQ(receipts.size(), keys.size()) << where << "the sandbox took rows that are not in the file";

    std::set<std::string> duplicated;
    for (const auto& [key, count] : receipts) {
      if (count > 1) {
        duplicated.insert(key);
        tally.extra_receipts += count - 1;
      }
    }
    tally.duplicated_keys += duplicated.size();
    const auto repeats = sandbox_->repeats();
    tally.dropped_repeats += repeats.size();

    const std::set<std::string> sent_twice_unexpectedly = minus(duplicated, in_flight_);
    ASSERT_TRUE(sent_twice_unexpectedly.empty())
        << where << sent_twice_unexpectedly.size()
        << " rows were applied more than once without being in flight at a kill: "
        << first_few(sent_twice_unexpectedly);

    if (!mode_.honours_idempotency) {
      // The batches in flight at a kill are not in the log, so the next run
      // sends them again, and nothing stops this sandbox from applying them.
      const std::set<std::string> not_resent = minus(in_flight_, duplicated);
      EXPECT_TRUE(not_resent.empty()) << where << not_resent.size()
                                      << " rows in flight at a kill were not sent again: " << first_few(not_resent);
      EXPECT_TRUE(repeats.empty()) << where << "this sandbox ignores Idempotency-Key, yet dropped repeats";
      return;
    }

    ASSERT_TRUE(duplicated.empty()) << where << duplicated.size()
                                    << " rows were applied twice despite Idempotency-Key: " << first_few(duplicated);
    // Each batch in flight at a kill was sent again with the same key and
    // dropped; no other batch was.
    std::map<std::uint64_t, std::vector<std::string>> batch_keys;
    for (const auto& batch : sandbox_->batches()) {
      auto& batch_list = batch_keys[batch["batch"].get<std::uint64_t>()];
      for (const auto& item : batch["items"]) batch_list.push_back(item["extended_id"].get<std::string>());
    }
    std::set<std::string> repeated;
    for (const auto& repeat : repeats) {
      const auto found = batch_keys.find(repeat["batch"].get<std::uint64_t>());
      ASSERT_NE(found, batch_keys.end()) << where << "a repeat of an unknown batch: " << repeat.dump();
      repeated.insert(found->second.begin(), found->second.end());
    }
    const std::set<std::string> repeated_outside = minus(repeated, in_flight_);
    EXPECT_TRUE(repeated_outside.empty()) << where << repeated_outside.size()
                                          << " rows were sent again without being in flight at a kill: "
                                          << first_few(repeated_outside);
    const std::set<std::string> not_resent = minus(in_flight_, repeated);
    EXPECT_TRUE(not_resent.empty()) << where << not_resent.size()
                                    << " rows in flight at a kill were not sent again: " << first_few(not_resent);
  }

  // The service holds each row's last value, and no send was applied twice.
  // A batch in flight at a kill whose rows changed before the next run is a
  // new send, and applies its unchanged rows again; one whose rows did not
  // change must come back with its key and be dropped, so no two batches
  // the sandbox applied hold the same items.
  void check_last_values(const std::string& where, Tally& tally) {
    std::unordered_map<std::string, std::string> held;
    std::set<std::string> bodies;
    for (const auto& batch : sandbox_->batches()) {
      ASSERT_TRUE(bodies.insert(batch["items"].dump()).second)
          << where << "a batch was applied twice under two keys: rows from "
          << batch["items"][0]["extended_id"].get<std::string>();
      for (const auto& item : batch["items"]) {
        held[item["extended_id"].get<std::string>()] = item["batch"].get<std::string>();
      }
    }
    tally.dropped_repeats += sandbox_->repeats().size();
    const std::string file = read_file(csv_);
    for (const std::string& key : crash_keys(row_count, mode_.keep_going)) {
      const auto value = held.find(key);
      ASSERT_NE(value, held.end()) << where << key << " never reached the sandbox";
      const auto at = file.find(key + ",");
      ASSERT_NE(at, std::string::npos) << where << key;
      const auto value_at = at + key.size() + 1;
      ASSERT_EQ(value->second, file.substr(value_at, file.find(',', value_at) - value_at))
          << where << "the service holds another value of " << key;
    }
  }

 private:
  // Gives a few rows, anywhere in the file, values never sent before: some
  // the log holds, some perhaps in flight at the kill, some not sent yet.
  void change_values(std::mt19937& random, std::size_t run, Tally& tally) {
    std::string file = read_file(csv_);
    std::uniform_int_distribution<std::size_t> row_of(0, row_count - 1);
    for (int i = 0; i < 5; ++i) {
      char key[32];
      std::snprintf(key, sizeof key, "K%010zu,", row_of(random));
      const auto at = file.find(key);
      const auto value_at = at + std::strlen(key);
      const std::string current = file.substr(value_at, file.find(',', value_at) - value_at);
      if (current == crash_refused_lot) continue;  // refused rows stay refused
      file.replace(value_at, current.size(), "C-" + std::to_string(run) + "-" + std::to_string(i));
      ++tally.changed_rows;
    }
    write_file(csv_, file);
  }

  std::size_t log_size() const { return file_exists(log_) ? read_file(log_).size() : 0; }

  // Files the log's whole rewrites leave when killed: <log>.tmp.XXXXXX.
  std::size_t temporary_files() const {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().starts_with("rows.csv.log.tmp.")) ++count;
    }
    return count;
  }

  const Mode& mode_;
  std::string context_;
  TempDir dir_;
  std::optional<Sandbox> sandbox_;
  std::string csv_ = dir_.file("rows.csv");
  std::string log_ = csv_ + ".log";
  bool log_seen_ = false;
  std::size_t logged_before_ = 0;
  std::size_t record_before_ = 0;  // bytes in the sandbox's record when the run started
  std::size_t temporaries_before_ = 0;  // temporary files of the log earlier kills had left
  std::set<std::string> in_flight_;  // every row taken but not logged after some kill
};

void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

class CrashResume : public ::testing::TestWithParam<Mode> {};

TEST_P(CrashResume, KilledRunsResumeWithoutLosingOrRepeatingRows) {
  const Mode& mode = GetParam();
  const Settings s = settings();
  const unsigned seed = s.seed + (mode.honours_idempotency ? 1u : 0u) + (mode.parallel != 1 ? 2u : 0u) +
                        (mode.keep_going ? 4u : 0u) + (mode.changes_values ? 8u : 0u);
  std::printf("%s: seed %u (LODESTOW_CRASH_SEED=%u draws the same kills again), at least %zu kills\n", mode.name, seed,
              s.seed, s.kills);
  std::fflush(stdout);

  std::mt19937 random(seed);
  const auto started = Clock::now();
  const auto kill_until = started + s.kill_time;
  Tally tally;
  // One upload of 20 batches takes a handful of kills; further uploads, each
  // to a fresh sandbox, follow until enough kills were tried.
  while (tally.kills < s.kills && Clock::now() < kill_until) {
    ++tally.rounds;
    CrashRound round(mode, std::string(mode.name) + ", seed " + std::to_string(seed) + ", upload " +
                               std::to_string(tally.rounds));
    round.run(random, kill_until, s.kills, tally);
    if (HasFatalFailure()) return;
    round.check_end(tally);
    if (HasFatalFailure()) return;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  std::string points;
  for (const auto& [phase, count] : tally.kill_phases) {
    points += (points.empty() ? "" : ", ") + phases[phase] + " " + std::to_string(count);
  }
  std::printf(
      "%s: seed %u, %zu uploads, %zu runs, %zu kill points tried (%zu timed, %zu aimed at a line; %s), "
      "%zu left a batch they sent taken but not logged (at most %zu rows at once), %zu left a temporary file, "
      "%zu left the log cut short, %zu were stops by the file size limit, %zu appends torn, "
      "%zu runs ended before their kill\n"
      "%s: duplicates %zu rows (%zu extra receipts), dropped repeats %zu, %zu row values changed, %.1f s\n",
      mode.name, seed, tally.rounds, tally.runs, tally.kills, tally.timed_kills, tally.kills - tally.timed_kills,
      points.c_str(), tally.in_flight_kills, tally.most_in_flight, tally.tmp_left, tally.cut_logs,
      tally.size_limit_stops, tally.torn_appends, tally.ended_before_kill, mode.name,
      tally.duplicated_keys, tally.extra_receipts, tally.dropped_repeats, tally.changed_rows, seconds);
  std::fflush(stdout);
  EXPECT_GE(tally.kills, s.kills) << "only " << tally.kills << " kills within the time bound";
}

INSTANTIATE_TEST_SUITE_P(Sandboxes, CrashResume,
                         ::testing::Values(Mode{"AtLeastOnce", {"--no-idempotency"}, false},
                                           Mode{"ExactlyOnce", {}, true},
                                           Mode{"AtLeastOnceParallel4", {"--no-idempotency"}, false, 4},
                                           Mode{"ExactlyOnceParallel4", {}, true, 4},
                                           Mode{"ExactlyOnceKeepGoing", {}, true, 1, true},
                                           Mode{"ExactlyOnceKeepGoingParallel4", {}, true, 4, true},
                                           // The service takes 2 at once and refuses the rest with 429.
                                           Mode{"ExactlyOnceParallel4Throttled", {"--max-in-flight", "2"}, true, 4},
                                           // --parallel auto finds how many it may send, against the same service.
                                           Mode{"ExactlyOnceAutoThrottled", {"--max-in-flight", "2"}, true, 0},
                                           Mode{"ExactlyOnceValuesChange", {}, true, 1, false, true},
                                           Mode{"ExactlyOnceValuesChangeKeepGoingParallel4", {}, true, 4, true, true}),
                         [](const ::testing::TestParamInfo<Mode>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace lodestow::testing
