// Kills lodestow with SIGKILL at random moments of a 20,000-row upload, or
// stops it with a file size limit that falls inside its next append to the
// progress log, and resumes it, again and again, against the real sandbox,
// with one batch in flight and with four (--parallel 4). After every stop
// the progress log must be whole, or cut short inside its list of keys (a
// kill inside an append), list only rows the sandbox took, and lack at most
// the batches that were in flight; every resumed run must take the log's
// lock and find the CSV file as it was checked; at the end every row must
// have arrived, and a row may have arrived twice only if its batch was in
// flight at a kill (taken by the sandbox, not yet in the log). Against a
// sandbox that honours Idempotency-Key no row may be applied
// twice at all: each such resend must show up as a dropped repeat.
//
// The kill moments come from std::mt19937 with a seed printed at the start
// (LODESTOW_CRASH_SEED sets another); LODESTOW_CRASH_KILLS raises the number
// of kills above the 20 that CI runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t row_count = 20000;
constexpr std::size_t batch_rows = 1000;  // the batch size of extended_id uploads
// What one batch adds to the log: ", " and a quoted key of 11 characters per row.
constexpr std::size_t appended_per_batch = batch_rows * (2 + 13);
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

// When to kill a run: after a random time, or a random few microseconds
// after a given verbose line appeared for the count-th time. Timed kills
// spread over the whole run, which is mostly waiting for answers; aimed
// kills reach the short stretches around the log rewrites, which take a few
// milliseconds out of every batch's thirty.
struct KillPlan {
  int delay_ms = 0;       // timed: after this long
  std::string marker;     // aimed: after this line ...
  std::size_t count = 0;  // ... appeared this often,
  int extra_us = 0;       // and this much longer
  long limit_above = 0;   // not killed: a file size limit this far above the log's size

  std::string describe() const {
    if (limit_above > 0) return "file size limit " + std::to_string(limit_above) + " bytes above the log";
    if (marker.empty()) return "kill after " + std::to_string(delay_ms) + " ms";
    const auto first = marker.find_first_not_of(' ');
    const auto shown = marker.substr(first, marker.find_last_not_of(" \n") + 1 - first);
    return "kill " + std::to_string(extra_us) + " us after \"" + shown + "\" #" + std::to_string(count);
  }
};

KillPlan draw_kill_plan(std::mt19937& random) {
  auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  KillPlan plan;
  switch (pick(0, 6)) {
    case 0:  // start-up, validation, login and the log's preparation
      plan.delay_ms = pick(0, 49);
      break;
    case 1:
    case 2:  // anywhere in the first ten batches or so
      plan.delay_ms = pick(0, 399);
      break;
    case 3:  // while the log is written out before the first request
      plan.marker = "writing log_data";
      plan.count = 1;
      plan.extra_us = pick(0, 6000);
      break;
    case 4:  // the service has answered, the log does not list the batch yet
      plan.marker = " posted\n";
      plan.count = static_cast<std::size_t>(pick(1, 3));
      plan.extra_us = pick(0, 100);
      break;
    case 5:  // inside a log append: one write and fdatasync
      plan.marker = "saving processed to logfile";
      plan.count = static_cast<std::size_t>(pick(1, 3));
      plan.extra_us = pick(0, 6000);
      break;
    default:  // the next append crosses the file size limit (it adds 15,000 bytes)
      plan.limit_above = pick(1, static_cast<int>(appended_per_batch) - 1);
      break;
  }
  return plan;
}

// Where a run was when it was killed, told by the last verbose line it
// printed (each is flushed as it is written). Only for the report: the
// checks do not depend on it.
const std::vector<std::string> phases = {
    "start-up", "validation", "login", "log preparation", "before the first request", "during a request",
    "between answer and log append", "during a log append", "after a log append"};

std::size_t phase_of(const std::string& output) {
  static const std::vector<std::pair<std::string, std::size_t>> markers = {
      {"checking row", 1},       {"done validating", 2},         {"Logging in with", 2},
      {"LOG FILE EXISTS", 3},    {"writing log_data", 3},        {"log_data saved", 4},
      {"posting batch ", 5},     {" posted\n", 6},               {"items updated", 6},
      {"saving processed to logfile", 7}, {"logged result data", 8}};
  std::size_t phase = 0;
  std::size_t latest = 0;
  for (const auto& [marker, marker_phase] : markers) {
    const auto at = output.rfind(marker);
    if (at != std::string::npos && at + 1 > latest) {
      latest = at + 1;
      phase = marker_phase;
    }
  }
  return phase;
}

std::string last_line(const std::string& output) {
  const auto end = output.find_last_not_of('\n');
  if (end == std::string::npos) return {};
  const auto newline = output.rfind('\n', end);
  const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
  return output.substr(begin, end + 1 - begin);
}

std::string excerpt(const std::string& text) {
  if (text.size() <= 240) return text;
  return text.substr(0, 160) + " ... " + text.substr(text.size() - 60) + " (" + std::to_string(text.size()) +
         " bytes)";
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

struct LogState {
  bool exists = false;
  bool cut = false;  // cut short inside its list of keys
  std::vector<std::string> keys;
  std::string problem;  // empty when the file is a complete log or one cut short
};

// A complete log is exactly {"posted_keys": ["K...", "K..."]}: one object,
// one member, ", " between keys, no line end. A kill inside an append may
// leave that text cut anywhere inside the list or its closing "]}"; then
// the complete keys before the cut count. Anything else is reported.
LogState read_log(const std::string& path) {
  LogState state;
  if (!file_exists(path)) return state;
  state.exists = true;
  const std::string text = read_file(path);
  const std::string_view opening = "{\"posted_keys\": [";
  const std::string_view closing = "]}";
  auto not_a_log = [&](const std::string& what) {
    state.problem = "the progress log " + what + ": " + excerpt(text);
    return state;
  };
  if (text.size() < opening.size()) {
    if (!opening.starts_with(text)) return not_a_log("does not begin as a log");
    state.cut = true;
    return state;
  }
  if (!std::string_view(text).starts_with(opening)) return not_a_log("does not begin as a log");
  std::string_view rest(text);
  rest.remove_prefix(opening.size());
  for (;;) {
    if (rest == closing) return state;
    if (closing.starts_with(rest)) break;  // nothing, or "]" alone
    if (!state.keys.empty()) {
      if (std::string_view(", ").starts_with(rest)) break;
      if (!rest.starts_with(", ")) return not_a_log("has something other than \", \" between keys");
      rest.remove_prefix(2);
      if (rest.empty()) break;
    }
    if (rest.front() != '"') return not_a_log("has something other than a key in its list");
    const auto end = rest.find('"', 1);
    if (end == std::string_view::npos) break;  // inside a key
    state.keys.emplace_back(rest.substr(1, end - 1));
    rest.remove_prefix(end + 1);
  }
  state.cut = true;
  return state;
}

struct Mode {
  const char* name;
  std::vector<std::string> sandbox_args;
  bool honours_idempotency;
  std::size_t parallel = 1;  // batches lodestow keeps in flight (--parallel)
  // --keep-going against a sandbox that refuses the rows of refused_rows:
  // their batches are split in halves, and halves are in flight at kills.
  bool keep_going = false;
};

// Rows (by key number) the sandbox refuses in --keep-going modes: at a
// batch's start, two side by side, near the end.
const std::set<std::size_t> refused_rows = {499, 7000, 7001, 13998};
constexpr const char* refused_lot = "BAD-LOT";

std::string csv_for(const Mode& mode) {
  std::string text = make_csv(row_count);
  if (!mode.keep_going) return text;
  for (std::size_t row : refused_rows) {
    char key[32];
    std::snprintf(key, sizeof key, "K%010zu,", row);
    const auto line = text.find(key);
    const auto lot = line + std::string(key).size();
    text.replace(lot, text.find(',', lot) - lot, refused_lot);
  }
  return text;
}

// Every key of the file that the sandbox takes, in file order.
std::vector<std::string> expected_keys(const Mode& mode) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < row_count; ++i) {
    if (mode.keep_going && refused_rows.count(i) > 0) continue;
    char key[32];
    std::snprintf(key, sizeof key, "K%010zu", i);
    keys.emplace_back(key);
  }
  return keys;
}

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
  std::size_t duplicated_keys = 0;
  std::size_t extra_receipts = 0;
  std::size_t dropped_repeats = 0;
};

// One complete upload of a fresh file to a fresh sandbox, killed and resumed
// until a run completes.
class CrashRound {
 public:
  CrashRound(const Mode& mode, std::string context) : mode_(mode), context_(std::move(context)) {
    std::vector<std::string> args = {"--delay-ms", std::to_string(sandbox_delay_ms)};
    args.insert(args.end(), mode.sandbox_args.begin(), mode.sandbox_args.end());
    if (mode.keep_going) args.insert(args.end(), {"--refuse", refused_lot});
    sandbox_.emplace(dir_.path(), args);
    write_file(csv_, csv_for(mode));
  }

  // Runs are killed until kill_until, or until the tally holds `kills`
  // kills; the run after that is left to complete the upload.
  void run(std::mt19937& random, Clock::time_point kill_until, std::size_t kills, Tally& tally) {
    std::vector<std::string> args = {lodestow_binary(), "--csv", csv_, "--server", sandbox_->url(),
                                     "--token", sandbox_token, "--verbose",
                                     "--parallel", std::to_string(mode_.parallel)};
    if (mode_.keep_going) args.push_back("--keep-going");
    for (std::size_t run = 1;; ++run) {
      ++tally.runs;
      record_before_ = read_file(sandbox_->record_path()).size();
      temporaries_before_ = temporary_files();
      const bool kill_it = tally.kills < kills && Clock::now() < kill_until;
      const KillPlan plan = kill_it ? draw_kill_plan(random) : KillPlan{};
      const bool size_limited = plan.limit_above > 0;
      const long size_limit =
          size_limited ? static_cast<long>(std::max(log_size(), fresh_log_size)) + plan.limit_above : -1;
      // An existing log is resumed ("r"); the first run has no log and reads nothing.
      ChildProcess child(args, "r\n", size_limit);
      ChildEnding ending;
      if (kill_it && !size_limited) {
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
      if (size_limited && !ending.timed_out && ending.status != 0) {
        ASSERT_EQ(ending.status, 4) << where << child.output();
        ASSERT_NE(child.output().find("Could not write the progress log " + log_ + ": File too large"),
                  std::string::npos)
            << where << child.output();
        ++tally.kills;
        ++tally.size_limit_stops;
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
    ASSERT_EQ(listed.size(), log.keys.size()) << where << "the progress log lists a key twice";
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
                                      : mode_.keep_going ? keys_before_last_append(log)
                                                         : log.keys.size() / batch_rows * batch_rows;
    const std::set<std::string> logged(log.keys.begin(),
                                       log.keys.begin() + static_cast<std::ptrdiff_t>(whole_batches));
    ASSERT_GE(logged.size(), logged_before_)
        << where << "the progress log shrank from " << logged_before_ << " to " << logged.size() << " keys";

    const std::set<std::string> in_flight = minus(received, logged);
    ASSERT_LE(in_flight.size(), mode_.parallel * batch_rows)
        << where << in_flight.size() << " rows were taken by the sandbox but are not in the log, more than "
        << mode_.parallel << " batch(es) in flight: " << first_few(in_flight);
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
    const std::vector<std::string> keys = expected_keys(mode_);
    // With several batches in flight the log follows the order of the answers.
    std::vector<std::string> logged = log.keys;
    if (mode_.parallel > 1) std::sort(logged.begin(), logged.end());
    ASSERT_TRUE(logged == keys) << where << "the progress log does not list every row once"
                                << (mode_.parallel > 1 ? "" : ", in file order") << " (" << log.keys.size()
                                << " keys)";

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

 private:
  // The complete keys before the log's length the lock file recorded.
  std::size_t keys_before_last_append(const LogState& log) const {
    const std::string recorded = read_file(log_ + ".lock");
    if (recorded.empty() || !std::isdigit(static_cast<unsigned char>(recorded.front()))) return log.keys.size();
    const std::size_t length = std::stoul(recorded);
    const std::string text = read_file(log_);
    std::size_t count = 0;
    for (std::size_t at = text.find('"', 17); at != std::string::npos && count < log.keys.size();
         at = text.find('"', at + 1)) {
      const std::size_t end = text.find('"', at + 1);
      if (end == std::string::npos || end >= length) break;
      ++count;
      at = end;
    }
    return count;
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
  const unsigned seed = s.seed + (mode.honours_idempotency ? 1u : 0u) + (mode.parallel > 1 ? 2u : 0u) +
                        (mode.keep_going ? 4u : 0u);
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
      "%zu left the log cut short, %zu were stops by the file size limit, %zu runs ended before their kill\n"
      "%s: duplicates %zu rows (%zu extra receipts), dropped repeats %zu, %.1f s\n",
      mode.name, seed, tally.rounds, tally.runs, tally.kills, tally.timed_kills, tally.kills - tally.timed_kills,
      points.c_str(), tally.in_flight_kills, tally.most_in_flight, tally.tmp_left, tally.cut_logs,
      tally.size_limit_stops, tally.ended_before_kill, mode.name,
      tally.duplicated_keys, tally.extra_receipts, tally.dropped_repeats, seconds);
  std::fflush(stdout);
  EXPECT_GE(tally.kills, s.kills) << "only " << tally.kills << " kills within the time bound";
}

INSTANTIATE_TEST_SUITE_P(Sandboxes, CrashResume,
                         ::testing::Values(Mode{"AtLeastOnce", {"--no-idempotency"}, false},
                                           Mode{"ExactlyOnce", {}, true},
                                           Mode{"AtLeastOnceParallel4", {"--no-idempotency"}, false, 4},
                                           Mode{"ExactlyOnceParallel4", {}, true, 4},
                                           Mode{"ExactlyOnceKeepGoing", {}, true, 1, true},
                                           Mode{"ExactlyOnceKeepGoingParallel4", {}, true, 4, true}),
                         [](const ::testing::TestParamInfo<Mode>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace lodestow::testing
