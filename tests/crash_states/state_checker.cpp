#include "crash_states/state_checker.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "crash/child_process.h"
#include "crash/log_state.h"

namespace lodestow::testing {
namespace {

constexpr const char* refused_lot = "BAD-LOT";
constexpr std::size_t digest_record_bytes = 16;

std::string scenario_csv(std::size_t rows, bool with_refused) {
  const std::set<std::size_t> refused = {7, 150, 151, 333};
  std::string text = "lot_key,batch,expiry\n";
  for (std::size_t i = 0; i < rows; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "K%010zu", i);
    const std::string lot = with_refused && refused.contains(i) ? refused_lot : "L-" + std::to_string(i % 97);
    text += std::string(key) + "," + lot + ",2027-0" + std::to_string(1 + i % 9) + "-15\n";
  }
  return text;
}

std::string first_few(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < 5; ++i) out += (i ? " " : "") + items[i];
  return items.size() > 5 ? out + " ... (" + std::to_string(items.size()) + ")" : out;
}

std::string tail(const std::string& text, std::size_t bytes) {
  return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

FileTrace with_fault(const FileTrace& trace, TraceFault fault, const std::string& digest_name,
                     const std::string& log_name) {
  FileTrace out = trace;
  if (fault == TraceFault::rename_without_folder_sync) {
    std::erase_if(out.ops, [](const FileOp& op) { return op.kind == FileOp::Kind::dirsync; });
  } else if (fault == TraceFault::digests_after_log) {
    std::vector<FileOp> ops;
    const auto& in = trace.ops;
    for (std::size_t i = 0; i < in.size(); ++i) {
      const bool digest_append = in[i].kind == FileOp::Kind::write && in[i].name == digest_name && i + 1 < in.size() &&
                                 in[i + 1].kind == FileOp::Kind::fdatasync && in[i + 1].file == in[i].file;
      std::size_t log_sync = i + 2;
      while (digest_append && log_sync < in.size() &&
             !(in[log_sync].kind == FileOp::Kind::fdatasync && in[log_sync].name == log_name)) {
        ++log_sync;
      }
      if (!digest_append || log_sync >= in.size()) {
        ops.push_back(in[i]);
        continue;
      }
      for (std::size_t j = i + 2; j <= log_sync; ++j) ops.push_back(in[j]);
      for (std::size_t j = i; j < i + 2; ++j) {
        ops.push_back(in[j]);
        ops.back().memory_length = in[log_sync].memory_length;
      }
      i = log_sync;
    }
    out.ops = std::move(ops);
  }
  return out;
}

std::vector<std::string> Recording::sandbox_args() const {
  if (scenario_.keep_going) return {"--refuse", refused_lot};
  return {};
}

std::vector<std::string> Recording::run_args(const Sandbox& sandbox) const {
  std::vector<std::string> args = {"--csv",   "rows.csv", "--server", sandbox.url(), "--token",
                                   sandbox_token, "--key", "lot_key",  "--resume",    "--quiet",
                                   "--parallel", std::to_string(scenario_.parallel)};
  if (scenario_.keep_going) args.push_back("--keep-going");
  return args;
}

Recording::Recording(Scenario scenario) : scenario_(std::move(scenario)) {
  const std::string work = dir_.file("work");
  std::filesystem::create_directory(work);
  csv_text_ = scenario_csv(scenario_.rows, scenario_.keep_going);
  write_file(work + "/rows.csv", csv_text_);
  const std::string memory = dir_.file("memory.jsonl");
  const std::string trace_path = dir_.file("trace.txt");
  const int finished = scenario_.keep_going ? 6 : 0;
  {
    std::vector<std::string> args = sandbox_args();
    // A short pause per upload, so that answers and the log's writes overlap
    // when several batches are in flight.
    args.insert(args.end(), {"--memory", memory, "--delay-ms", "3"});
    Sandbox sandbox(dir_.path(), args);
    auto run = [&](long kill_after) {
      ProcessRequest request = lodestow_request(run_args(sandbox));
      request.cwd = work;
      request.timeout_seconds = 120;
      request.environment.insert(request.environment.end(),
                                 {"LD_PRELOAD=" FILE_OP_RECORDER, "LODESTOW_RECORD_TRACE=" + trace_path,
                                  "LODESTOW_RECORD_FOLDER=" + work, "LODESTOW_RECORD_MEMORY=" + memory});
      if (kill_after > 0) request.environment.push_back("LODESTOW_RECORD_KILL_AFTER=" + std::to_string(kill_after));
      return run_process(request);
    };
    if (scenario_.kill_after > 0) {
      const ProcessResult killed = run(scenario_.kill_after);
      if (killed.status != 128 + 9) {
        throw std::runtime_error(scenario_.name + ": the first run was not killed (status " +
                                 std::to_string(killed.status) + "): " + tail(killed.out, 2000));
      }
      if (!wait_until_port_idle(sandbox.port(), std::chrono::seconds(10))) {
        throw std::runtime_error(scenario_.name + ": the sandbox still holds the killed run's connections");
      }
    }
    const ProcessResult completed = run(0);
    if (completed.status != finished) {
      throw std::runtime_error(scenario_.name + ": the recorded run failed (status " +
                               std::to_string(completed.status) + "): " + tail(completed.out, 2000));
    }
  }
  const std::string memory_text = read_file(memory);
  trace_ = read_file_trace(read_file(trace_path), memory_text.size());
  applied_ = read_memory_file(memory_text);
  if (!trace_.unsupported.empty()) {
    throw std::runtime_error(scenario_.name + ": the run made calls the models do not follow: " +
                             first_few(trace_.unsupported));
  }
  const auto final_files = replay(trace_, trace_.ops.size());
  if (!final_files.contains(log_name()) || !final_files.contains(digest_name())) {
    throw std::runtime_error(scenario_.name + ": the recorded run left no log or no digest file");
  }
  const std::string log_copy = dir_.file("final.log");
  write_file(log_copy, final_files.at(log_name()));
  const LogState log = read_log(log_copy);
  if (!log.problem.empty() || log.cut) throw std::runtime_error(scenario_.name + ": the recorded log is not whole");
  final_keys_ = log.keys;
  const std::string& rows = final_files.at(digest_name());
  if (rows.size() < final_keys_.size() * digest_record_bytes) {
    throw std::runtime_error(scenario_.name + ": the recorded digest file is short");
  }
  digest_heading_ = rows.size() - final_keys_.size() * digest_record_bytes;
  for (std::size_t i = 0; i < final_keys_.size(); ++i) {
    digest_record_[final_keys_[i]] = rows.substr(digest_heading_ + i * digest_record_bytes, digest_record_bytes);
  }
  std::sort(final_keys_.begin(), final_keys_.end());
  if (std::adjacent_find(final_keys_.begin(), final_keys_.end()) != final_keys_.end()) {
    throw std::runtime_error(scenario_.name + ": the recorded log lists a row twice");
  }
  if (scenario_.keep_going) final_rejects_ = final_files.count("rows.rejects.csv") ? final_files.at("rows.rejects.csv") : "";
}

void Recording::check(const FileTrace& trace, const std::vector<FsModel>& models, std::size_t per_cut,
                      std::uint64_t seed, std::size_t max_findings, CheckTally& tally) const {
  const std::size_t n = trace.ops.size();
  std::unordered_set<std::size_t> seen;
  for (std::size_t cut = 0; cut <= n; ++cut) {
    const std::uint64_t before = cut == 0 ? 0 : trace.ops[cut - 1].memory_length;
    const std::uint64_t by = cut < n ? trace.ops[cut].memory_length : trace.final_memory_length;
    for (FsModel model : models) {
      for (std::size_t variant = 0; variant < per_cut; ++variant) {
        std::mt19937_64 random(mix(mix(mix(seed, cut), static_cast<std::size_t>(model)), variant));
        const CrashState state = crash_state(trace, cut, model, random);
        // The service: every batch applied before the last call began, and
        // any of those received before the cut (in flight then) that it
        // applied later.
        std::vector<std::size_t> service;
        std::size_t in_flight = 0, in_flight_kept = 0;
        for (std::size_t b = 0; b < applied_.size(); ++b) {
          if (applied_[b].end <= before) {
            service.push_back(b);
          } else if (applied_[b].received <= by) {
            ++in_flight;
            if (random() & 1) {
              service.push_back(b);
              ++in_flight_kept;
            }
          }
        }
        ++tally.drawn;
        std::size_t identity = std::hash<std::string>{}(model_name(model));
        for (const auto& [name, bytes] : state.files) {
          identity = mix(identity, std::hash<std::string>{}(name));
          identity = mix(identity, std::hash<std::string>{}(bytes));
        }
        for (std::size_t b : service) identity = mix(identity, b + 1);
        if (!seen.insert(identity).second) continue;
        ++tally.checked;
        ++tally.by_model[model_name(model)];
        const auto problems = check_state(state.files, service);
        if (!problems) continue;
        std::string where = scenario_.name + ", " + model_name(model) + ", cut before call #" + std::to_string(cut) +
                            " of " + std::to_string(n) + ", seed " + std::to_string(seed) + ", variant " +
                            std::to_string(variant) + "\n  calls before the cut:\n";
        for (std::size_t i = cut > 8 ? cut - 8 : 0; i < cut; ++i) {
          where += "    #" + std::to_string(i) + " " + trace.ops[i].describe() + "\n";
        }
        if (cut < n) where += "  next call: #" + std::to_string(cut) + " " + trace.ops[cut].describe() + "\n";
        where += "  lost at the cut: " + (state.choices.empty() ? std::string("nothing") : state.choices) + "\n";
        where += "  the service had applied " + std::to_string(service.size() - in_flight_kept) + " batches, and " +
                 std::to_string(in_flight_kept) + " of the " + std::to_string(in_flight) + " in flight\n  files:";
        for (const auto& [name, bytes] : state.files) where += " " + name + " (" + std::to_string(bytes.size()) + ")";
        tally.findings.push_back({where, *problems});
        if (tally.findings.size() >= max_findings) return;
      }
    }
  }
}

std::optional<std::string> Recording::check_state(const std::map<std::string, std::string>& files,
                                                  const std::vector<std::size_t>& service) const {
  TempDir dir;
  const std::string work = dir.file("work");
  std::filesystem::create_directory(work);
  for (const auto& [name, bytes] : files) write_file(work + "/" + name, bytes);
  write_file(work + "/rows.csv", csv_text_);
  const std::string memory = dir.file("memory.jsonl");
  std::string remembered;
  for (std::size_t b : service) remembered += applied_[b].line + "\n";
  write_file(memory, remembered);

  ProcessResult result;
  {
    std::vector<std::string> args = sandbox_args();
    args.insert(args.end(), {"--memory", memory});
    Sandbox sandbox(dir.path(), args);
    ProcessRequest request = lodestow_request(run_args(sandbox));
    request.cwd = work;
    request.timeout_seconds = 60;
    result = run_process(request);
  }
  std::string problems;
  auto problem = [&](const std::string& text) { problems += "  " + text + "\n"; };
  const int finished = scenario_.keep_going ? 6 : 0;
  if (result.status != finished) problem("the resumed run ended with status " + std::to_string(result.status));
  for (const char* refusal : {"Could not read", "Could not write", "unreadable", "Another run"}) {
    if (result.out.find(refusal) != std::string::npos) problem(std::string("the resumed run said \"") + refusal + "\"");
  }

  const LogState log = read_log(work + "/rows.csv.log");
  std::vector<std::string> keys = log.keys;
  if (!log.exists || !log.problem.empty() || log.cut) {
    problem("the progress log after the run is not whole: " + (log.exists ? log.problem : "none"));
  } else {
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> twice, missing, extra;
    for (std::size_t i = 1; i < keys.size(); ++i) {
      if (keys[i] == keys[i - 1]) twice.push_back(keys[i]);
    }
    std::set_difference(final_keys_.begin(), final_keys_.end(), keys.begin(), keys.end(), std::back_inserter(missing));
    std::set_difference(keys.begin(), keys.end(), final_keys_.begin(), final_keys_.end(), std::back_inserter(extra));
    if (!twice.empty()) problem("the progress log lists rows twice: " + first_few(twice));
    if (!missing.empty()) problem("the progress log lacks rows: " + first_few(missing));
    if (!extra.empty()) problem("the progress log lists rows it should not: " + first_few(extra));
    // Each entry's digest record, in the log's order.
    const std::string rows = read_file(work + "/rows.csv.log.rows");
    if (rows.size() != digest_heading_ + log.keys.size() * digest_record_bytes) {
      problem("the digest file holds " + std::to_string(rows.size()) + " bytes for " +
              std::to_string(log.keys.size()) + " entries");
    } else {
      std::vector<std::string> without;
      for (std::size_t i = 0; i < log.keys.size(); ++i) {
        const auto expected = digest_record_.find(log.keys[i]);
        if (expected == digest_record_.end() ||
            rows.compare(digest_heading_ + i * digest_record_bytes, digest_record_bytes, expected->second) != 0) {
          without.push_back(log.keys[i]);
        }
      }
      if (!without.empty()) {
        problem("rows lost their digest (a later change to them would never be sent): " + first_few(without));
      }
    }
  }
  if (scenario_.keep_going && read_file(work + "/rows.rejects.csv") != final_rejects_) {
    problem("the rejects file does not list exactly the refused rows");
  }
  for (const auto& entry : std::filesystem::directory_iterator(work)) {
    if (entry.path().filename().string().find(".tmp.") != std::string::npos) {
      problem("a temporary file was left: " + entry.path().filename().string());
    }
  }

  std::unordered_map<std::string, std::size_t> receipts;
  for (const auto& batch : read_memory_file(read_file(memory))) {
    for (const auto& key : batch.keys) ++receipts[key];
  }
  std::vector<std::string> lost, repeated;
  for (const auto& key : final_keys_) {
    const auto found = receipts.find(key);
    if (found == receipts.end()) lost.push_back(key);
    else if (found->second > 1) repeated.push_back(key);
  }
  if (!lost.empty()) problem("rows never reached the service: " + first_few(lost));
  if (!repeated.empty()) problem("rows were applied twice: " + first_few(repeated));
  if (problems.empty()) return std::nullopt;
  return problems + "  its output: " + tail(result.out, 600);
}

}  // namespace lodestow::testing
