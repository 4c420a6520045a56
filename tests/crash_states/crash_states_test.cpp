// Power cuts, not only kills: records uploads of a small file through the
// preloaded recorder, then resumes from crash states each recording allows,
// under a strict POSIX model and under ext4 data=ordered (crash_models.h),
// each against a sandbox that remembers what the service had applied at the
// cut. With the program's order of writes and syncs no state may lose a
// row, apply one twice, lose a digest or make the run refuse its log; with
// a deliberately wrong order (the trace rewritten as such a program would
// have made it) the checker must say so.
//
// Every state comes from its seed: LODESTOW_CRASH_STATES_SEED sets another.
// LODESTOW_CRASH_STATES_PER_CUT (default 2) draws up to that many distinct
// states at every cut of every recording, LODESTOW_CRASH_STATES_ROWS
// (default 400) records a larger file: the long run sets both, for example
//   LODESTOW_CRASH_STATES_ROWS=2500 LODESTOW_CRASH_STATES_PER_CUT=60 crash_states_test
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "crash_states/state_checker.h"

namespace lodestow::testing {
namespace {

std::size_t env_number(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::stoul(text);
}

std::uint64_t seed() { return env_number("LODESTOW_CRASH_STATES_SEED", 20250901); }
std::size_t per_cut() { return env_number("LODESTOW_CRASH_STATES_PER_CUT", 2); }
std::size_t rows() { return env_number("LODESTOW_CRASH_STATES_ROWS", 400); }

const std::vector<FsModel> both_models = {FsModel::posix, FsModel::ext4_ordered};

// One recording per scenario, shared by the tests of this binary.
const Recording& recording(const Scenario& scenario) {
  static std::map<std::string, std::unique_ptr<Recording>> made;
  auto& slot = made[scenario.name];
  if (!slot) slot = std::make_unique<Recording>(scenario);
  return *slot;
}

Scenario sequential() {
  // The first run is killed after its fourth fdatasync (inside the second
  // batch) and resumed, so the recording holds a resume's preparation too.
  return {"sequential", rows(), 1, false, 4};
}
Scenario parallel4() { return {"parallel4", rows(), 4, false, 0}; }
Scenario keep_going() { return {"keep-going", rows(), 2, true, 0}; }
// The first ten keys 108 characters longer: after the second batch the log's
// "]" is the last byte of its first 4 KiB block and "}" the first of the
// next, so the third batch's append writes over two blocks that reach the
// disk on their own.
Scenario page_boundary() { return {"page-boundary", 400, 1, false, 0, 10, 108}; }

std::string report(const CheckTally& tally) {
  std::string out;
  for (std::size_t i = 0; i < tally.findings.size() && i < 3; ++i) {
    out += "\n" + tally.findings[i].state + "\n" + tally.findings[i].problems;
  }
  return out;
}

void print_figures(const std::string& what, const Recording& recorded, const CheckTally& tally, double seconds) {
  std::string models;
  for (const auto& [model, count] : tally.by_model) models += " " + model + " " + std::to_string(count);
  std::printf("%s: %zu calls recorded, %zu batches applied; %zu states drawn, %zu distinct checked (%s ), "
              "%zu findings, %zu left a temporary rejects file, %.1f s\n",
              what.c_str(), recorded.trace().ops.size(), recorded.batches_applied(), tally.drawn, tally.checked,
              models.c_str(), tally.findings.size(), tally.other_temporaries_left, seconds);
  std::string opened;
  for (const auto& [name, flags] : recorded.trace().open_flags) {
    // Temporary files by their kind, not their random names.
    const auto temporary = name.find(".tmp.");
    const std::string shown = temporary == std::string::npos ? name : name.substr(0, temporary + 5) + "XXXXXX";
    if (opened.find(shown + " ") == std::string::npos) opened += " " + shown + " (" + flags + ")";
  }
  std::printf("%s: files opened:%s\n", what.c_str(), opened.c_str());
  std::fflush(stdout);
}

class CrashStates : public ::testing::TestWithParam<Scenario (*)()> {
 protected:
  void SetUp() override {
#ifdef LODESTOW_SANITIZED_BUILD
    GTEST_SKIP() << "the recorder wraps libc's file calls, as the sanitizers' runtime does; the crash states "
                    "are checked in the build without sanitizers";
#endif
  }
};

TEST_P(CrashStates, NoStateLosesOrRepeatsARow) {
  const Recording& recorded = recording(GetParam()());
  const auto started = std::chrono::steady_clock::now();
  CheckTally tally;
  recorded.check(recorded.trace(), both_models, per_cut(), seed(), 5, tally);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  print_figures(recorded.scenario().name, recorded, tally, seconds);
  EXPECT_TRUE(tally.findings.empty()) << tally.findings.size() << " states failed (seed " << seed() << ")"
                                      << report(tally);
  EXPECT_GT(tally.checked, recorded.trace().ops.size()) << "fewer distinct states than cuts";
}

INSTANTIATE_TEST_SUITE_P(Uploads, CrashStates, ::testing::Values(&sequential, &parallel4, &keep_going, &page_boundary),
                         [](const ::testing::TestParamInfo<Scenario (*)()>& param) {
                           const std::string name = param.param().name;
                           std::string shown = name;
                           std::replace(shown.begin(), shown.end(), '-', '_');
                           return shown;
                         });

struct FaultCase {
  const char* name;
  TraceFault fault;
};

class WrongOrders : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
#ifdef LODESTOW_SANITIZED_BUILD
    GTEST_SKIP() << "the recorder cannot be preloaded into a sanitized build";
#endif
  }
};

// The POSIX model is where both orders fail: it keeps a log's append while
// losing an unsynced digest record, and a log's rename while losing the
// unsynced rename of its digest file.
TEST_P(WrongOrders, AreFound) {
  const Recording& recorded = recording(sequential());
  const FileTrace faulty = with_fault(recorded.trace(), GetParam().fault, recorded.digest_name(), recorded.log_name());
  if (GetParam().fault == TraceFault::rename_without_folder_sync) {
    ASSERT_LT(faulty.ops.size(), recorded.trace().ops.size()) << "the trace had no folder sync to leave out";
  }
  CheckTally tally;
  recorded.check(faulty, {FsModel::posix}, 2, seed(), 1, tally);
  ASSERT_FALSE(tally.findings.empty()) << "no state of " << tally.checked << " found the wrong order";
  const std::string& problems = tally.findings.front().problems;
  EXPECT_TRUE(problems.find("lost rows") != std::string::npos ||
              problems.find("never reached the service") != std::string::npos ||
              problems.find("applied twice") != std::string::npos)
      << "the wrong order was found, but not as a lost or repeated row:\n" << problems;
  std::printf("%s: found after %zu states:\n%s\n%s", GetParam().name, tally.checked,
              tally.findings.front().state.c_str(), tally.findings.front().problems.c_str());
  std::fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(Faults, WrongOrders,
                         ::testing::Values(FaultCase{"SendRecordedAfterItLeft", TraceFault::send_recorded_after_it_left},
                                           FaultCase{"RenameWithoutFolderSync",
                                                     TraceFault::rename_without_folder_sync}),
                         [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace lodestow::testing
