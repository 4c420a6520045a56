// Times the whole-file check that runs before any upload, over a file of a
// million realistic rows, and shows how much memory it takes. Then the same
// check with a fault report: its cost on the clean file, and on a file with
// a fault in every tenth row, whether the report is complete and what the
// check's peak memory is (each such run in a process of its own, so that its
// peak is its own).
//
//   bench_validate [--rows N] [--runs N] [CSV_PATH]
//       Validates CSV_PATH (written first when it does not exist yet, so a
//       later run can reuse it) or a file in a scratch folder.
//   bench_validate --write-only PATH [--rows N]
//       Only writes the file (used by scripts/bench-upload.sh).
//   bench_validate --check-once CSV_PATH
//       Checks CSV_PATH once (key extended_id, batch and expiry mandatory)
//       and prints the check's CPU time, wall time, this process's peak
//       memory and its peak address space (what ulimit -v limits): one
//       figure per process, for files too large to check often.
//   bench_validate --not-a-column [--rows N] [CSV_PATH]
//       Only the case of a mandatory name that is no column ("-m Batch" for
//       the column batch): one error line per row. Times the check over the
//       file with its lines going to a file, and 1,000,000 such lines shown
//       one by one (flushed each) against the same lines listed through the
//       console's buffer.
//   --threads N
//       Checks on N threads instead of one per core (1: one chunk, as on a
//       single core; 0: the file not cut, checked row by row as small files
//       are), to compare them; it sets LODESTOW_CHECK_THREADS.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "bench_main.h"
#include "large_csv.h"
#include "base/console_messages.h"
#include "base/run_exit.h"
#include "csv/fault_report.h"
#include "csv/input_file.h"
#include "csv/key_fingerprints.h"
#include "csv/validation.h"
#include "base/verbose_log.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Arguments {
  std::optional<std::string> write_only;
  bool check_once = false;
  std::optional<std::string> csv_path;
  std::uint64_t rows = 1000000;
  int runs = 3;
  std::optional<unsigned> threads;  // none: as the product chooses
  bool not_a_column = false;
};

// Options are read with CLI11, as the product's own are: --help lists them.
Arguments parse(int argc, char** argv) {
  Arguments args;
  CLI::App app("Throughput and peak memory of checking a large CSV file", "bench_validate");
  app.add_option("--write-only", args.write_only, "Only write the generated file to this path");
  app.add_flag("--check-once", args.check_once, "Check CSV_PATH once and print CPU, wall time and peak memory");
  app.add_flag("--not-a-column", args.not_a_column,
               "Only time the lines of a mandatory name that is no column (one per row)");
  app.add_option("--rows", args.rows, "Rows of the generated file")->capture_default_str();
  app.add_option("--runs", args.runs, "Checks to time")->check(CLI::PositiveNumber)->capture_default_str();
  app.add_option("--threads", args.threads,
                 "Threads of the check (1: one chunk on one thread; 0: not cut into chunks, row by row; "
                 "default: one per core, up to 8)")
      ->check(CLI::Range(0, 64));
  app.add_option("CSV_PATH", args.csv_path, "Check this file instead of a generated one");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    std::exit(app.exit(error));
  }
  return args;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long current_rss_kib() {
  long pages_total = 0;
  long pages_resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
    std::fclose(statm);
  }
  return pages_resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The most address space this process has held: what a limit on it
// (ulimit -v, systemd's LimitAS=) is measured against.
long peak_address_space_kib() {
  long kib = 0;
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::sscanf(line, "VmPeak: %ld kB", &kib) == 1) break;
    }
    std::fclose(status);
  }
  return kib;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

std::uint64_t file_size(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

struct Timed {
  double seconds;
  std::size_t rows;
};

Timed validate_once(const std::string& path) {
  std::string error;
  lodestow::InputFile file = lodestow::InputFile::open(path, error);
  if (!file.is_open()) throw std::runtime_error(fmt::format("cannot open {}: {}", path, error));
  const lodestow::VerboseLog quiet(false);
  auto start = Clock::now();
  lodestow::CheckedFile checked = lodestow::validate_csv(file, "extended_id", {}, quiet);
  return {seconds_since(start), checked.row_count};
}

// Removes what it was told to remove, also when the run ends in an error.
struct Scratch {
  std::string folder;
  std::vector<std::string> files;
  ~Scratch() {
    for (const auto& file : files) std::remove(file.c_str());
    if (!folder.empty()) ::rmdir(folder.c_str());
  }
};

// One check in a process of its own: its time, its peak memory, and whether
// the file passed.
struct ChildRun {
  double seconds = 0;
  long peak_kib = 0;
  bool passed = false;
};

ChildRun check_in_child(const std::string& csv, const std::optional<std::string>& report) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_WRONLY);  // the check's own console lines
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    int status = 0;
    auto start = Clock::now();
    try {
      std::string error;
      lodestow::InputFile file = lodestow::InputFile::open(csv, error);
      std::optional<lodestow::FaultReport> fault_report;
      if (report) fault_report.emplace(*report);
      lodestow::validate_csv(file, "extended_id", {"batch"}, lodestow::VerboseLog(false),
                             fault_report ? &*fault_report : nullptr);
    } catch (const lodestow::RunExit& exit) {
      status = exit.status();
    }
    double seconds = seconds_since(start);
    if (::write(pipe_fds[1], &seconds, sizeof seconds) != sizeof seconds) status = 99;
    std::_Exit(status);
  }
  ::close(pipe_fds[1]);
  ChildRun run;
  if (::read(pipe_fds[0], &run.seconds, sizeof run.seconds) != sizeof run.seconds) run.seconds = -1;
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  run.peak_kib = usage.ru_maxrss;
  run.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

std::uint64_t lines_in(const std::string& path) {
  std::uint64_t lines = 0;
  if (std::FILE* in = std::fopen(path.c_str(), "r")) {
    for (int c; (c = std::fgetc(in)) != EOF;) lines += c == '\n';
    std::fclose(in);
  }
  return lines;
}

void measure_report(const std::string& folder, Scratch& scratch, const std::string& clean_csv, std::uint64_t rows,
                    int runs) {
  const std::string faulty_csv = folder + "/faulty.csv";
  const std::string report = folder + "/report.csv";
  scratch.files.push_back(faulty_csv);
  scratch.files.push_back(report);
  const std::uint64_t faults = bench::write_faulty_csv(faulty_csv, rows, 10);
  // Freed memory the allocator still holds would be counted in every child.
  ::malloc_trim(0);

  // Taking turns, so that a busy moment of the machine weighs on both alike.
  std::vector<double> plain;
  std::vector<double> reported;
  ChildRun clean_without_report;
  ChildRun clean_with_report;
  for (int i = 0; i < runs; ++i) {
    clean_without_report = check_in_child(clean_csv, std::nullopt);
    plain.push_back(clean_without_report.seconds);
    clean_with_report = check_in_child(clean_csv, report);
    reported.push_back(clean_with_report.seconds);
  }
  const double best_plain = *std::min_element(plain.begin(), plain.end());
  const double best_reported = *std::min_element(reported.begin(), reported.end());
  const double extra = (best_reported / best_plain - 1) * 100;
  fmt::print("\nwith -m batch, each check in a process of its own (best of {}):\n", runs);
  fmt::print("clean file:       {:.3f} s without --report, {:.3f} s with it: {:+.1f}%; target <= +10%: {}\n",
             best_plain, best_reported, extra, extra <= 10 ? "met" : "NOT met");
  fmt::print("                  report lines after its header: {} (file passed: {})\n", lines_in(report) - 1,
             clean_with_report.passed ? "yes" : "no");

  ChildRun faulty = check_in_child(faulty_csv, report);
  const std::uint64_t listed = lines_in(report) - 1;
  fmt::print("faulty file:      {} rows, {} with a fault: {:.3f} s with --report\n", rows, faults, faulty.seconds);
  fmt::print("                  report lines after its header: {} ({})\n", listed,
             listed == faults ? "complete" : "NOT complete");
  fmt::print("peak RSS:         clean {:.1f} MiB without --report; with it clean {:.1f} MiB, faulty {:.1f} MiB; "
             "target faulty <= clean: {}\n",
             mib(clean_without_report.peak_kib), mib(clean_with_report.peak_kib), mib(faulty.peak_kib),
             faulty.peak_kib <= clean_with_report.peak_kib ? "met" : "NOT met");
}

// Memory held by fingerprints like those the duplicate check keeps for these rows.
std::size_t fingerprint_bytes(std::size_t rows) {
  lodestow::KeyFingerprints keys;
  for (std::size_t i = 0; i < rows; ++i) keys.insert(lodestow::KeyFingerprints::hash_of(bench::key_of_row(i)), i / 128);
  return keys.memory_bytes();
}

int check_once(const std::string& path) {
  std::string error;
  lodestow::InputFile file = lodestow::InputFile::open(path, error);
  if (!file.is_open()) throw std::runtime_error(fmt::format("cannot open {}: {}", path, error));
  const double cpu_before = bench::cpu_seconds();
  const auto start = Clock::now();
  lodestow::CheckedFile checked = lodestow::validate_csv(file, "extended_id", {"batch", "expiry"},
                                                         lodestow::VerboseLog(false));
  const double wall = seconds_since(start);
  const double cpu = bench::cpu_seconds() - cpu_before;
  const double megabytes = static_cast<double>(file_size(path)) / 1e6;
  const auto rows = static_cast<double>(checked.row_count);
  fmt::print("rows {}  size {:.1f} MB  cpu {:.3f} s ({:.1f} ns/row, {:.0f} MB/s of CPU)  wall {:.3f} s "
             "({:.0f} MB/s)  peak {:.1f} MiB  address space {:.1f} MiB\n",
             checked.row_count, megabytes, cpu, cpu / rows * 1e9, megabytes / cpu, wall, megabytes / wall,
             mib(bench::peak_rss_kib()), mib(peak_address_space_kib()));
  return 0;
}

// Runs body in a child whose standard error goes to err_path (standard
// output to /dev/null); its wall time as the child measured it.
double timed_in_child(const std::string& err_path, const std::function<void()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_WRONLY);
    int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    auto start = Clock::now();
    try {
      body();
    } catch (const lodestow::RunExit&) {
    }
    lodestow::flush_listed_errors();
    double seconds = seconds_since(start);
    if (::write(pipe_fds[1], &seconds, sizeof seconds) != sizeof seconds) std::_Exit(99);
    std::_Exit(0);
  }
  ::close(pipe_fds[1]);
  double seconds = -1;
  if (::read(pipe_fds[0], &seconds, sizeof seconds) != sizeof seconds) seconds = -1;
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return seconds;
}

// A mistyped -m name on a large file: a line per row, which once took 22 s
// for a million rows when each line was written and flushed alone.
void measure_not_a_column(const std::string& folder, Scratch& scratch, const std::string& csv) {
  const std::string err_path = folder + "/stderr.txt";
  scratch.files.push_back(err_path);
  constexpr int lines = 1000000;
  const double one_by_one = timed_in_child(err_path, [] {
    for (int i = 1; i <= lines; ++i) lodestow::print_error(fmt::format("Line {} contains empty value in Batch", i));
  });
  const double listed = timed_in_child(err_path, [] {
    for (int i = 1; i <= lines; ++i) lodestow::list_error(fmt::format("Line {} contains empty value in Batch", i));
  });
  fmt::print("\n{} error lines to a file: {:.3f} s written one by one, {:.3f} s through the buffer of listed lines "
             "({:.1f} times as fast)\n",
             lines, one_by_one, listed, one_by_one / listed);
  const double check = timed_in_child(err_path, [&csv] {
    std::string error;
    lodestow::InputFile file = lodestow::InputFile::open(csv, error);
    lodestow::validate_csv(file, "extended_id", {"Batch"}, lodestow::VerboseLog(false));
  });
  const std::uint64_t written = lines_in(err_path);
  fmt::print("check with -m Batch (no such column): {:.3f} s for {} lines on standard error (a file); "
             "target < 1 s: {}\n",
             check, written, check < 1.0 ? "met" : "NOT met");
}

int run(const Arguments& args) {
  if (args.threads) ::setenv("LODESTOW_CHECK_THREADS", std::to_string(*args.threads).c_str(), 1);
  if (args.check_once) {
    if (!args.csv_path) throw std::runtime_error("--check-once needs CSV_PATH");
    return check_once(*args.csv_path);
  }
  if (args.write_only) {
    auto start = Clock::now();
    std::uint64_t bytes = bench::write_large_csv(*args.write_only, args.rows);
    fmt::print("wrote {}: {} bytes, {} rows, {:.2f} s\n", *args.write_only, bytes, args.rows, seconds_since(start));
    return 0;
  }

  const char* tmpdir = std::getenv("TMPDIR");
  std::string folder = fmt::format("{}/lodestow-bench-validate-XXXXXX", tmpdir && *tmpdir ? tmpdir : "/tmp");
  if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("cannot create a scratch folder");
  Scratch scratch{folder, {}};
  const std::string csv = args.csv_path.value_or(folder + "/large.csv");
  const std::string few_rows_csv = folder + "/few-rows.csv";
  scratch.files.push_back(few_rows_csv);
  if (!args.csv_path) scratch.files.push_back(csv);

  std::uint64_t bytes = file_size(csv);
  if (bytes == 0) {
    auto start = Clock::now();
    bytes = bench::write_large_csv(csv, args.rows);
    fmt::print("generated {} ({} rows) in {:.2f} s\n", csv, args.rows, seconds_since(start));
  } else {
    fmt::print("reusing {}\n", csv);
  }
  if (args.not_a_column) {
    measure_not_a_column(folder, scratch, csv);
    return 0;
  }
  std::uint64_t few_rows_bytes = bench::write_few_rows_csv(few_rows_csv, 1000, bytes);

  const long peak_before = bench::peak_rss_kib();

  // Same bytes, almost no keys: what reading and checking costs by itself.
  Timed few = validate_once(few_rows_csv);
  const long peak_after_few = bench::peak_rss_kib();

  std::vector<double> times;
  std::size_t rows = 0;
  for (int i = 0; i < args.runs; ++i) {
    Timed t = validate_once(csv);
    times.push_back(t.seconds);
    rows = t.rows;
  }
  const long peak_after_large = bench::peak_rss_kib();
  const long rss_now = current_rss_kib();
  const double best = *std::min_element(times.begin(), times.end());
  const double megabytes = static_cast<double>(bytes) / 1e6;

  fmt::print("file:             {}\n", csv);
  fmt::print("size:             {} bytes ({:.1f} MB, {:.1f} MiB)\n", bytes, megabytes,
             static_cast<double>(bytes) / (1 << 20));
  fmt::print("rows:             {}\n", rows);
  std::string all;
  for (double t : times) all += fmt::format("{}{:.3f}", all.empty() ? "" : ", ", t);
  fmt::print("validate_csv:     {:.3f} s best (runs: {}; file in the page cache)\n", best, all);
  fmt::print("throughput:       {:.1f} MB/s ({:.1f} MiB/s), best of {}; target >= 300 MB/s: {}\n", megabytes / best,
             static_cast<double>(bytes) / (1 << 20) / best, args.runs, megabytes / best >= 300 ? "met" : "NOT met");
  fmt::print("rows per second:  {:.0f}\n", static_cast<double>(rows) / best);
  fmt::print("same-size file with {} rows: {:.3f} s ({:.1f} MB/s) -- reading and checking without the key set\n",
             few.rows, few.seconds, static_cast<double>(few_rows_bytes) / 1e6 / few.seconds);
  fmt::print("peak RSS:         {:.1f} MiB (before validation {:.1f} MiB, after the {}-row file {:.1f} MiB)\n",
             mib(peak_after_large), mib(peak_before), few.rows, mib(peak_after_few));
  fmt::print("key set estimate: {:.1f} MiB of the peak (peak after the large file minus peak after the few-row file)\n",
             mib(peak_after_large - peak_after_few));
  fmt::print("RSS now:          {:.1f} MiB (after validation returned)\n", mib(rss_now));

  std::size_t heap = fingerprint_bytes(rows);
  fmt::print("fingerprints of {} keys: {:.1f} MiB ({:.0f} bytes per key)\n", rows,
             static_cast<double>(heap) / (1 << 20), static_cast<double>(heap) / static_cast<double>(rows));

  measure_report(folder, scratch, csv, rows, std::max(args.runs, 5));
  measure_not_a_column(folder, scratch, csv);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parse(argc, argv));
  } catch (const lodestow::RunExit& e) {
    fmt::print(stderr, "validation refused the file (status {}) {}\n", e.status(), e.what());
    return 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_validate: {}\n", e.what());
    return 1;
  }
}
