/*
 * Records a real upload run once, then checks what a crash between its recorded calls would leave
 * behind. The Recording constructor runs the program under a call recorder, killing a first run
 * where the scenario asks for it, and keeps the trace, the batches the service applied and the
 * final log and digests as the reference. check then draws crash states cut by cut from a trace,
 * which with_fault may have altered, and skips those it has seen. check_state lays one state out
 * in a folder, resumes the run against a sandbox whose memory fits the cut, and compares the
 * outcome with the reference.
 */
#include "crash_states/state_checker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "crash/child_process.h"
#include "crash/log_state.h"

namespace lodestow::testing {
namespace {

constexpr const char* refused_lot = "BAD-LOT";
// The digest file holds one record of this length per log entry, in the log's order, after a
// heading.
constexpr std::size_t digest_record_bytes = 16;

// Builds the input from the scenario alone, so the same scenario gives the same rows. With
// keep_going and no padding, row 7 is K0000000007,BAD-LOT,2027-08-15; without keep_going its lot
// is L-7. The month stays within 1 to 9, which the fixed 0 in front of it needs.
std::string scenario_csv(const Scenario& scenario) {
  const std::set<std::size_t> refused = {7, 150, 151, 333};
  const bool with_refused = scenario.keep_going;
  std::string text = "lot_key,batch,expiry\n";
  for (std::size_t i = 0; i < scenario.rows; ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "K%010zu", i);
    const std::string key = number + std::string(i < scenario.padded_keys ? scenario.key_padding : 0, 'P');
    const std::string lot = with_refused && refused.contains(i) ? refused_lot : "L-" + std::to_string(i % 97);
    text += key + "," + lot + ",2027-0" + std::to_string(1 + i % 9) + "-15\n";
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

// A folder for one state, in memory where the machine has a tmpfs: the
// resumed runs sync their files, and a disk's syncs would take most of the
// time of a check.
class StateFolder {
 public:
  StateFolder() {
    const bool in_memory = ::access("/dev/shm", W_OK) == 0;
    std::string pattern = in_memory ? "/dev/shm/lodestow-state-XXXXXX" : "";
    // mkdtemp writes the name it chose over the X's, so pattern holds the real path only once the
    // call has succeeded.
    if (in_memory && ::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    } else {
      fallback_.emplace();
      path_ = fallback_->path();
    }
  }
  ~StateFolder() {
    // A fallback folder belongs to its TempDir. For the other kind, the error_code keeps a failed
    // removal from throwing out of the destructor.
    if (fallback_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  StateFolder(const StateFolder&) = delete;
  StateFolder& operator=(const StateFolder&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::optional<TempDir> fallback_;
};

}  // namespace

// One sandbox for many states: before each, its memory file is written and
// the sandbox told to take it back (POST /sandbox/memory).
class StateService {
 public:
  // Port 0 lets the system pick a free port, which the sandbox reports through the port file. The
  // memory file is written empty first, because the sandbox is started on it.
  StateService(const std::string& dir, std::vector<std::string> args) : memory_(dir + "/memory.jsonl") {
    const std::string port_file = dir + "/sandbox-port";
    write_file(memory_, "");
    args.insert(args.begin(), {sandbox_binary(), "--port", "0", "--port-file", port_file, "--memory", memory_});
    process_ = std::make_unique<BackgroundProcess>(args, dir + "/sandbox-output.txt");
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
      const std::string text = read_file(port_file);
      // The line end shows that the number is complete: without this test, 412 read while 41234 is
      // being written would be taken for the port. The wait is given up after 1000 tries of 5 ms,
      // about 5 seconds.
      if (!text.empty() && text.back() == '\n') {
        port_ = std::stoi(text);
      } else {
        ::usleep(5000);
      }
    }
    if (port_ == 0) throw std::runtime_error("the sandbox did not start: " + read_file(dir + "/sandbox-output.txt"));
  }
  ~StateService() {
    // Its memory file is written line by line: nothing is lost by a kill.
    ::kill(process_->pid(), SIGKILL);
    process_->wait();
  }
  StateService(const StateService&) = delete;
  StateService& operator=(const StateService&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& memory() const { return memory_; }

  // The file must be in place before the request, which has the sandbox read it again. A failed
  // connection gives an empty answer, which fails the test for 200 and so throws as well.
  void remember(const std::string& lines) {
    write_file(memory_, lines);
    const std::string answer = post("/sandbox/memory");
    if (answer.rfind("HTTP/1.1 200", 0) != 0 && answer.rfind("HTTP/1.0 200", 0) != 0) {
      throw std::runtime_error("the sandbox did not take back its memory: " + answer.substr(0, 300));
    }
  }

 private:
  std::string post(const std::string& path) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      // With HTTP/1.0 and no keep-alive, the server closes the connection after its answer, and
      // that ends the read loop below.
      const std::string request = "POST " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
      if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
      }
    }
    ::close(fd);
    return answer;
  }

  std::string memory_;
  int port_ = 0;
  std::unique_ptr<BackgroundProcess> process_;
};

namespace {

std::vector<std::string> read_file_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The order of the values counts, so cut 3 with variant 5 and cut 5 with variant 3 give different
// seeds as a rule.
std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

// Works on a copy: the trace given stays as recorded, and a fault with no branch here returns it
// unchanged.
FileTrace with_fault(const FileTrace& trace, TraceFault fault, [[maybe_unused]] const std::string& digest_name,
                     const std::string& log_name) {
  FileTrace out = trace;
  if (fault == TraceFault::rename_without_folder_sync) {
    std::erase_if(out.ops, [](const FileOp& op) { return op.kind == FileOp::Kind::dirsync; });
  } else if (fault == TraceFault::send_recorded_after_it_left) {
    const std::string sends_name = log_name + ".sends";
    std::vector<FileOp> ops;
    const auto& in = trace.ops;
    for (std::size_t i = 0; i < in.size(); ++i) {
      // A send's record: its writes to the record of sends and their sync.
      const bool record_begins =
          in[i].kind == FileOp::Kind::write && in[i].name == sends_name && in[i].bytes.starts_with("S");
      // Stays at i when no record begins here, which makes whole false below and copies the
      // operation as it is.
      std::size_t sync = i;
      while (record_begins && sync < in.size() && in[sync].kind == FileOp::Kind::write && in[sync].name == sends_name) {
        ++sync;
      }
      const bool whole = record_begins && sync < in.size() && in[sync].kind == FileOp::Kind::fdatasync &&
                         in[sync].name == sends_name;
      // Looks for the first write to the log after the record. When there is none, log_write
      // reaches the end and the record stays where it was.
      std::size_t log_write = sync + 1;
      while (whole && log_write < in.size() && !(in[log_write].kind == FileOp::Kind::write && in[log_write].name == log_name)) {
        ++log_write;
      }
      if (!whole || log_write >= in.size()) {
        ops.push_back(in[i]);
        continue;
      }
      // The service has the send (it answered), the log does not yet.
      for (std::size_t j = sync + 1; j < log_write; ++j) ops.push_back(in[j]);
      // Now the record follows: S, sync, X, L becomes X, S, sync, L, where S is the record's write
      // and L the log's.
      for (std::size_t j = i; j <= sync; ++j) {
        ops.push_back(in[j]);
        // The moved calls now begin when the log write does, so they take its memory length. With
        // their old, lower value, a cut just after them would have check treat batches already
        // applied as still in flight.
        ops.back().memory_length = in[log_write].memory_length;
      }
      // The loop's own step then lands on the log write, which is handled like any other
      // operation.
      i = log_write - 1;
    }
    out.ops = std::move(ops);
  }
  return out;
}

std::vector<std::string> Recording::sandbox_args() const {
  // The recording and the checks start their sandboxes with the same refusals, so a resumed run
  // meets the same rule as the recorded one.
  if (scenario_.keep_going) return {"--refuse", refused_lot};
  return {};
}

std::vector<std::string> Recording::run_args(const std::string& url) const {
  // rows.csv is a relative path, so the request's cwd must be the work folder. The recorded and
  // the resumed runs share these arguments, --resume included.
  std::vector<std::string> args = {"--csv",   "rows.csv", "--server", url, "--token",
                                   sandbox_token, "--key", "lot_key",  "--resume",    "--quiet",
                                   "--parallel", std::to_string(scenario_.parallel)};
  if (scenario_.keep_going) args.push_back("--keep-going");
  return args;
}

Recording::Recording(Scenario scenario) : scenario_(std::move(scenario)) {
  const std::string work = dir_.file("work");
  std::filesystem::create_directory(work);
  csv_text_ = scenario_csv(scenario_);
  write_file(work + "/rows.csv", csv_text_);
  const std::string memory = dir_.file("memory.jsonl");
  const std::string trace_path = dir_.file("trace.txt");
  // A run with keep_going is expected to end with status 6, and one without it with 0.
  const int finished = scenario_.keep_going ? 6 : 0;
  {
    std::vector<std::string> args = sandbox_args();
    // A short pause per upload, so that answers and the log's writes overlap
    // when several batches are in flight.
    args.insert(args.end(), {"--memory", memory, "--delay-ms", "3"});
    Sandbox sandbox(dir_.path(), args);
    // The killed run and the completed one name the same trace file; the run lines in it let
    // read_file_trace tell them apart.
    auto run = [&](long kill_after) {
      ProcessRequest request = lodestow_request(run_args(sandbox.url()));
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
      // A run ended by SIGKILL shows as 128 + 9 = 137. With any other status the trace would not
      // hold the crash and restart this scenario is for, so the recording is given up.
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
  // Read only after the block above has destroyed the sandbox, so that the length used for the end
  // of the trace is the final one.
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
  // read_log takes a path, so the replayed log is written out, beside the work folder and not in
  // it.
  const std::string log_copy = dir_.file("final.log");
  write_file(log_copy, final_files.at(log_name()));
  const LogState log = read_log(log_copy);
  if (!log.problem.empty() || log.cut) throw std::runtime_error(scenario_.name + ": the recorded log is not whole");
  final_keys_ = log.keys;
  const std::string& rows = final_files.at(digest_name());
  if (rows.size() < final_keys_.size() * digest_record_bytes) {
    throw std::runtime_error(scenario_.name + ": the recorded digest file is short");
  }
  // What the records do not fill is the heading: with 400 entries, the last 6400 bytes are
  // records.
  digest_heading_ = rows.size() - final_keys_.size() * digest_record_bytes;
  for (std::size_t i = 0; i < final_keys_.size(); ++i) {
    // This must come before the sort: record i belongs to entry i in the log's own order. From
    // here on a digest is found by its key.
    digest_record_[final_keys_[i]] = rows.substr(digest_heading_ + i * digest_record_bytes, digest_record_bytes);
  }
  // adjacent_find needs equal keys side by side, and check_state hands this list to
  // set_difference, which needs it sorted.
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
  // Declared before the service and so destroyed after it: the sandbox is killed before its folder
  // goes.
  TempDir service_dir;
  StateService service_at_cut(service_dir.path(), sandbox_args());
  // cut is the number of calls made before the crash, so 0 is a crash before the first call and n
  // one after the last.
  for (std::size_t cut = 0; cut <= n; ++cut) {
    // Two bounds on the memory file at the cut. With before 1000 and by 1400, a batch ending at
    // 900 was surely applied; one received at 950 and ending at 1300 may have been; one received
    // at 1500 is left out.
    const std::uint64_t before = cut == 0 ? 0 : trace.ops[cut - 1].memory_length;
    const std::uint64_t by = cut < n ? trace.ops[cut].memory_length : trace.final_memory_length;
    for (FsModel model : models) {
      // Draws until per_cut distinct states of this cut are found, or the
      // cut shows it has fewer (a cut just after a sync has one).
      std::size_t distinct = 0;
      // A per_cut of 4 allows at most 3 * 4 + 2 = 14 draws for one cut and model.
      for (std::size_t variant = 0; distinct < per_cut && variant < 3 * per_cut + 2; ++variant) {
        // For a given trace, the generator depends on nothing but seed, cut, model and variant,
        // which a finding's text names, so one state can be drawn again by itself. crash_state
        // draws first and the batches after it; swapping the two would change the states a seed
        // gives.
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
        // The model is part of the identity, so the same files count anew under another model.
        // seen spans the cuts: a state met at an earlier cut is not run again and does not count
        // towards per_cut.
        std::size_t identity = std::hash<std::string>{}(model_name(model));
        for (const auto& [name, bytes] : state.files) {
          identity = mix(identity, std::hash<std::string>{}(name));
          identity = mix(identity, std::hash<std::string>{}(bytes));
        }
        for (std::size_t b : service) identity = mix(identity, b + 1);
        if (!seen.insert(identity).second) continue;
        ++distinct;
        ++tally.checked;
        ++tally.by_model[model_name(model)];
        const auto problems = check_state(state.files, service, service_at_cut, tally.other_temporaries_left);
        if (!problems) continue;
        std::string where = scenario_.name + ", " + model_name(model) + ", cut before call #" + std::to_string(cut) +
                            " of " + std::to_string(n) + ", seed " + std::to_string(seed) + ", variant " +
                            std::to_string(variant) + "\n  calls before the cut:\n";
        // Shows at most the last 8 calls: cut 20 lists #12 to #19.
        for (std::size_t i = cut > 8 ? cut - 8 : 0; i < cut; ++i) {
          where += "    #" + std::to_string(i) + " " + trace.ops[i].describe() + "\n";
        }
        if (cut < n) where += "  next call: #" + std::to_string(cut) + " " + trace.ops[cut].describe() + "\n";
        where += "  lost at the cut: " + (state.choices.empty() ? std::string("nothing") : state.choices) + "\n";
        where += "  the service had applied " + std::to_string(service.size() - in_flight_kept) + " batches, and " +
                 std::to_string(in_flight_kept) + " of the " + std::to_string(in_flight) + " in flight\n  files:";
        for (const auto& [name, bytes] : state.files) where += " " + name + " (" + std::to_string(bytes.size()) + ")";
        tally.findings.push_back({where, *problems});
        // Findings already in the tally from earlier calls count towards the limit.
        if (tally.findings.size() >= max_findings) return;
      }
    }
  }
}

// The next night: the rows given change, and a run over the changed file
// must send each of them again. Returns those it did not send.
std::vector<std::string> Recording::changes_not_sent(const std::string& work, const std::vector<std::string>& keys,
                                                     StateService& sandbox) const {
  const std::string changed_expiry = "2031-12-31";
  std::string csv = csv_text_;
  std::vector<std::string> changed(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(keys.size(), 5)));
  for (const auto& key : changed) {
    // The line end in front and the comma behind make the key match whole, and the heading gives
    // the first row its line end too. expiry is the last comma of the row, so the last field is
    // replaced: ,2027-08-15 becomes ,2031-12-31.
    const auto line = csv.find("\n" + key + ",");
    const auto expiry = csv.rfind(',', csv.find('\n', line + 1));
    csv.replace(expiry + 1, csv.find('\n', expiry) - expiry - 1, changed_expiry);
  }
  write_file(work + "/rows.csv", csv);
  ProcessRequest request = lodestow_request(run_args(sandbox.url()));
  request.cwd = work;
  request.timeout_seconds = 60;
  // The status is not looked at: what arrived in the sandbox's memory decides.
  run_process(request);
  std::set<std::string> sent;
  for (const auto& line : read_file_lines(sandbox.memory())) {
    const auto parsed = nlohmann::json::parse(line);
    if (!parsed.contains("items")) continue;
    for (const auto& item : parsed["items"]) {
      // scenario_csv writes no year but 2027, so an item with this date comes from a changed row.
      if (item.value("expiry", "") == changed_expiry) sent.insert(item["lot_key"].get<std::string>());
    }
  }
  std::vector<std::string> unsent;
  for (const auto& key : changed) {
    if (!sent.contains(key)) unsent.push_back(key);
  }
  return unsent;
}

// Returns the problems as text, or nullopt when there are none. The sandbox's memory is shared and
// replaced for each state, so states must be checked one after another.
std::optional<std::string> Recording::check_state(const std::map<std::string, std::string>& files,
                                                  const std::vector<std::size_t>& service,
                                                  StateService& sandbox, std::size_t& other_temporaries) const {
  StateFolder dir;
  const std::string work = dir.file("work");
  std::filesystem::create_directory(work);
  for (const auto& [name, bytes] : files) write_file(work + "/" + name, bytes);
  // Written after the state's files, so the run gets the full input even if the state holds a
  // rows.csv of its own.
  write_file(work + "/rows.csv", csv_text_);
  std::string remembered;
  for (std::size_t b : service) remembered += applied_[b].line + "\n";
  sandbox.remember(remembered);
  const std::string& memory = sandbox.memory();

  ProcessRequest request = lodestow_request(run_args(sandbox.url()));
  request.cwd = work;
  request.timeout_seconds = 60;
  const ProcessResult result = run_process(request);
  std::string problems;
  auto problem = [&](const std::string& text) { problems += "  " + text + "\n"; };
  const int finished = scenario_.keep_going ? 6 : 0;
  if (result.status != finished) problem("the resumed run ended with status " + std::to_string(result.status));
  // These phrases count as problems even when the run ends with the expected status.
  for (const char* refusal : {"Could not read", "Could not write", "unreadable", "Another run"}) {
    if (result.out.find(refusal) != std::string::npos) problem(std::string("the resumed run said \"") + refusal + "\"");
  }

  const LogState log = read_log(work + "/rows.csv.log");
  // A copy to sort: log.keys keeps the order of the log, which the digest records follow.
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
    // set_difference counts copies, so a row listed twice also appears once among the extra ones.
    std::set_difference(keys.begin(), keys.end(), final_keys_.begin(), final_keys_.end(), std::back_inserter(extra));
    if (!twice.empty()) problem("the progress log lists rows twice: " + first_few(twice));
    if (!missing.empty()) problem("the progress log lacks rows: " + first_few(missing));
    if (!extra.empty()) problem("the progress log lists rows it should not: " + first_few(extra));
    // Each entry's digest record, in the log's order.
    const std::string rows = read_file(work + "/rows.csv.log.rows");
    // Tested before the loop, as compare throws for a position past the end of rows.
    if (rows.size() != digest_heading_ + log.keys.size() * digest_record_bytes) {
      problem("the digest file holds " + std::to_string(rows.size()) + " bytes for " +
              std::to_string(log.keys.size()) + " entries");
    } else {
      std::vector<std::string> without;
      for (std::size_t i = 0; i < log.keys.size(); ++i) {
        // Looked up by key, since a resumed run may log the rows in another order than the
        // recorded one.
        const auto expected = digest_record_.find(log.keys[i]);
        if (expected == digest_record_.end() ||
            rows.compare(digest_heading_ + i * digest_record_bytes, digest_record_bytes, expected->second) != 0) {
          without.push_back(log.keys[i]);
        }
      }
      if (!without.empty()) {
        problem("rows lost their digest: " + first_few(without));
        const auto unsent = changes_not_sent(work, without, sandbox);
        if (!unsent.empty()) problem("lost rows: changed afterwards, they were never sent again: " + first_few(unsent));
      }
    }
  }
  // Compared byte for byte, so a refused row listed twice or in another place counts too.
  if (scenario_.keep_going && read_file(work + "/rows.rejects.csv") != final_rejects_) {
    problem("the rejects file does not list exactly the refused rows");
  }
  for (const auto& entry : std::filesystem::directory_iterator(work)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp.") == std::string::npos) continue;
    // The log's own are removed by every run that takes its lock; a
    // temporary rejects file or report a cut left stays (a finding noted,
    // not a fault of the log).
    if (name.starts_with(log_name())) {
      problem("a temporary file of the log was left: " + name);
    } else {
      ++other_temporaries;
    }
  }

  std::unordered_map<std::string, std::size_t> receipts;
  // Batches remembered from before the cut and batches sent since are counted together: a row in
  // one of each has 2 receipts and is reported as applied twice.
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
