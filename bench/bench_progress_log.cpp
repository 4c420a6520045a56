// What recording a batch in the progress log costs as the log grows. Each
// batch is appended in place and synced, so its cost should stay that of
// the batch itself, whatever the number of keys already in the log; the
// figures at the start and at the end of the run show whether it does.
//
//   bench_progress_log [--keys N] [--batch N] [--dir FOLDER]
//
// FOLDER (default: this build's bench folder, on the same disk as the
// sources) gets a scratch folder that is removed at the end.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <numeric>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "bench_main.h"
#include "large_csv.h"
#include "base/run_exit.h"
#include "progress_log/progress_log.h"
#include "base/verbose_log.h"

#ifndef LODESTOW_BENCH_SCRATCH
#define LODESTOW_BENCH_SCRATCH "."
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Arguments {
  std::size_t keys = 1000000;
  std::size_t batch = 1000;
  std::string dir = LODESTOW_BENCH_SCRATCH;
};

// Options are read with CLI11, as the product's own are: --help lists them.
Arguments parse(int argc, char** argv) {
  Arguments args;
  CLI::App app("Cost of recording a batch as the progress log grows", "bench_progress_log");
  app.add_option("--keys", args.keys, "Keys recorded in all")->capture_default_str();
  app.add_option("--batch", args.batch, "Keys per batch")->check(CLI::PositiveNumber)->capture_default_str();
  app.add_option("--dir", args.dir, "Folder for the scratch files")->capture_default_str();
  bench::parse_options(app, argc, argv);
  return args;
}

struct Summary {
  double mean, p50, p95, max;
};

// Figures in milliseconds over one stretch of batches.
Summary summarize(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    std::size_t index = static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1) + 0.5);
    return ms[std::min(index, ms.size() - 1)];
  };
  double sum = std::accumulate(ms.begin(), ms.end(), 0.0);
  return {sum / static_cast<double>(ms.size()), at(0.50), at(0.95), ms.back()};
}

void print_stretch(const char* label, const std::vector<double>& ms, std::size_t from, std::size_t to,
                   std::size_t batch) {
  Summary s = summarize(std::vector<double>(ms.begin() + static_cast<std::ptrdiff_t>(from),
                                            ms.begin() + static_cast<std::ptrdiff_t>(to)));
  fmt::print("{:<6} batches {:>4}-{:<4} ({:>7}-{:<7} keys in the log): mean {:8.3f} ms  p50 {:8.3f}  p95 {:8.3f}  "
             "max {:8.3f}\n",
             label, from + 1, to, (from + 1) * batch, to * batch, s.mean, s.p50, s.p95, s.max);
}

bool same_device(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

int run(const Arguments& args) {
  const bench::ScratchFolder scratch(args.dir, "progress-log");
  const std::string path = scratch.path() + "/upload.csv.log";
  fmt::print("scratch folder:   {} (same file system as /work: {})\n", scratch.path(),
             same_device(scratch.path(), "/work") ? "yes" : "no");

  // Keys are made up front so only the recording is timed.
  const std::size_t batch_count = (args.keys + args.batch - 1) / args.batch;
  std::vector<std::vector<std::string>> batches(batch_count);
  for (std::size_t i = 0; i < args.keys; ++i) batches[i / args.batch].push_back(bench::key_of_row(i));

  const lodestow::VerboseLog quiet(false);
  lodestow::ProgressLog log(path);
  log.lock();  // as a run does: each append records its start in the lock file
  log.save();  // as a run does before its first batch

  std::vector<double> ms;
  ms.reserve(batch_count);
  auto all_start = Clock::now();
  for (const auto& batch : batches) {
    auto start = Clock::now();
    log.record_batch(batch, quiet);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const double total = std::chrono::duration<double>(Clock::now() - all_start).count();

  struct stat info {};
  ::stat(path.c_str(), &info);
  fmt::print("keys:             {} in {} batches of {}\n", log.key_count(), batch_count, args.batch);
  fmt::print("final log size:   {} bytes ({:.1f} MiB)\n", info.st_size, static_cast<double>(info.st_size) / (1 << 20));
  const std::size_t window = std::min<std::size_t>(50, batch_count);
  print_stretch("start", ms, 0, window, args.batch);
  if (batch_count >= 3 * window) print_stretch("middle", ms, batch_count / 2 - window / 2, batch_count / 2 + window / 2, args.batch);
  print_stretch("end", ms, batch_count - window, batch_count, args.batch);
  print_stretch("all", ms, 0, batch_count, args.batch);
  const Summary first = summarize(std::vector<double>(ms.begin(), ms.begin() + static_cast<std::ptrdiff_t>(window)));
  const Summary last = summarize(std::vector<double>(ms.end() - static_cast<std::ptrdiff_t>(window), ms.end()));
  fmt::print("end / start:      {:.2f}x (mean cost of a batch at the end over that at the start)\n",
             last.mean / first.mean);
  fmt::print("total:            {:.2f} s for {} batches\n", total, batch_count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_main("bench_progress_log", [&] {
    try {
      return run(parse(argc, argv));
    } catch (const lodestow::RunExit& e) {
      throw std::runtime_error(fmt::format("{} (status {})", e.what(), e.status()));
    }
  });
}
