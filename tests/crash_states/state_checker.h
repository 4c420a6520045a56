#pragma once
// Records an upload to the real sandbox through file_op_recorder, then
// checks crash states of it: each is laid out in a folder of its own, a
// sandbox is started that remembers exactly the batches the service had
// applied at that moment (its memory file cut to them), and lodestow
// --resume runs on it. The run must complete; every row must reach the
// service, none twice (the sandbox honours Idempotency-Key); the progress
// log must list every row once, the digest file hold the digest of each
// row as sent, the rejects file list exactly the refused rows; no state
// may make the run refuse its log or set it aside.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "crash_states/crash_models.h"
#include "crash_states/file_trace.h"
#include "support/sandbox.h"

namespace lodestow::testing {

struct Scenario {
  std::string name;
  std::size_t rows = 400;      // batches of 100 rows (the data key is not extended_id)
  std::size_t parallel = 1;
  bool keep_going = false;     // a few rows the sandbox refuses, found by splitting
  long kill_after = 0;         // > 0: the first run is killed after this many fdatasyncs, then resumed
  // The first `padded_keys` keys are this many characters longer: lengths
  // that put the log's closing "]}" across a 4 KiB boundary at an append.
  std::size_t padded_keys = 0;
  std::size_t key_padding = 0;
};

// A deliberate fault in the order of the recorded calls, made by rewriting
// the trace: what a program that made its calls in that order would leave.
enum class TraceFault {
  none,
  send_recorded_after_it_left,  // each send's record written and synced only once the service had it, before the log's append
  rename_without_folder_sync  // no fsync of the folder after any rename
};
FileTrace with_fault(const FileTrace& trace, TraceFault fault, const std::string& digest_name,
                     const std::string& log_name);

struct Finding {
  std::string state;     // the scenario, model, cut, choices and service state
  std::string problems;  // what went wrong
};

struct CheckTally {
  std::size_t drawn = 0;
  std::size_t checked = 0;  // distinct states run
  std::map<std::string, std::size_t> by_model;
  // States after whose resumed run a temporary rejects file or report was
  // still there: litter, not a fault of the log.
  std::size_t other_temporaries_left = 0;
  std::vector<Finding> findings;
};

class StateService;

class Recording {
 public:
  // Records the scenario's upload; throws std::runtime_error when it does
  // not go as planned.
  explicit Recording(Scenario scenario);

  const Scenario& scenario() const { return scenario_; }
  const FileTrace& trace() const { return trace_; }
  const std::vector<AppliedBatch>& applied() const { return applied_; }
  std::size_t batches_applied() const { return applied_.size(); }
  std::string csv_name() const { return "rows.csv"; }
  std::string log_name() const { return "rows.csv.log"; }
  std::string digest_name() const { return "rows.csv.log.rows"; }

  // Checks states of `trace` (this recording's, or one rewritten with a
  // fault): for every cut from 0 to the end, up to `per_cut` distinct states
  // under each model, drawn from seed; stops early after max_findings
  // findings.
  void check(const FileTrace& trace, const std::vector<FsModel>& models, std::size_t per_cut, std::uint64_t seed,
             std::size_t max_findings, CheckTally& tally) const;

 private:
  std::vector<std::string> run_args(const std::string& url) const;
  std::vector<std::string> sandbox_args() const;
  std::vector<std::string> changes_not_sent(const std::string& work, const std::vector<std::string>& keys,
                                            StateService& sandbox) const;
  std::optional<std::string> check_state(const std::map<std::string, std::string>& files,
                                         const std::vector<std::size_t>& service, StateService& sandbox,
                                         std::size_t& other_temporaries) const;

  Scenario scenario_;
  TempDir dir_;
  std::string csv_text_;
  FileTrace trace_;
  std::vector<AppliedBatch> applied_;
  // From the completed recording: the keys and what each key's digest record holds.
  std::vector<std::string> final_keys_;
  std::map<std::string, std::string> digest_record_;
  std::size_t digest_heading_ = 0;
  std::string final_rejects_;
};

}  // namespace lodestow::testing
