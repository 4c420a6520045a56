// What loading a large progress log costs: a log of N keys, as a run writes
// it, with its row digests beside it (<log>.rows), is loaded into the
// posted-key set and the digest table the way a resumed run does. Prints
// the load time and the process's peak resident memory (the log file is
// written key by key first, so the peak is the loader's).
//
//   bench_log_load [--keys N] [--runs N] [--dir FOLDER]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "bench_main.h"
#include "large_csv.h"
#include "progress_log/posted_keys.h"
#include "progress_log/log_json.h"
#include "progress_log/progress_log.h"
#include "progress_log/row_digests.h"
#include "base/stable_hash.h"

#ifndef LODESTOW_BENCH_SCRATCH
#define LODESTOW_BENCH_SCRATCH "."
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Arguments {
  std::size_t keys = 1000000;
  std::size_t runs = 3;
  std::string dir = LODESTOW_BENCH_SCRATCH;
};

// Options are read with CLI11, as the product's own are: --help lists them.
Arguments parse(int argc, char** argv) {
  Arguments args;
  CLI::App app("Load time and peak memory of a large progress log", "bench_log_load");
  app.add_option("--keys", args.keys, "Keys in the log")->capture_default_str();
  app.add_option("--runs", args.runs, "Loads to time")->check(CLI::PositiveNumber)->capture_default_str();
  app.add_option("--dir", args.dir, "Folder for the scratch files")->capture_default_str();
  bench::parse_options(app, argc, argv);
  return args;
}

void write_log(const std::string& path, std::size_t keys) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) throw std::runtime_error("cannot write " + path);
  std::fputs("{\"posted_keys\": [", out);
  std::string key;
  for (std::size_t i = 0; i < keys; ++i) {
    key.clear();
    if (i > 0) key = ", ";
    lodestow::append_log_string(key, bench::key_of_row(i));
    std::fwrite(key.data(), 1, key.size(), out);
  }
  std::fputs("]}", out);
  if (std::fclose(out) != 0) throw std::runtime_error("cannot write " + path);
}

// A digest for every key, as the runs that posted them recorded it.
std::uint64_t digest_of_row(std::size_t row) { return row * 2 + 1; }

void write_digests(const std::string& path, std::size_t keys) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) throw std::runtime_error("cannot write " + path);
  std::string records = lodestow::digest_file_heading(lodestow::LogEpoch{}, lodestow::LogEpoch{});
  for (std::size_t i = 0; i < keys; ++i) {
    lodestow::append_digest_record(records, {lodestow::stable_hash(bench::key_of_row(i)), digest_of_row(i)});
    if (records.size() >= (1 << 20) || i + 1 == keys) {
      std::fwrite(records.data(), 1, records.size(), out);
      records.clear();
    }
  }
  if (std::fclose(out) != 0) throw std::runtime_error("cannot write " + path);
}

int run(const Arguments& args) {
  const bench::ScratchFolder scratch(args.dir, "log-load");
  const std::string path = scratch.path() + "/upload.csv.log";
  write_log(path, args.keys);
  write_digests(path + ".rows", args.keys);
  struct stat info {};
  ::stat(path.c_str(), &info);
  fmt::print("log:              {} keys, {} bytes ({:.1f} MiB)\n", args.keys, info.st_size,
             static_cast<double>(info.st_size) / (1 << 20));
  const long before = bench::peak_rss_kib();
  double best = 1e9;
  for (std::size_t run = 0; run < args.runs; ++run) {
    lodestow::PostedKeys keys;
    lodestow::ProgressLog log(path);
    auto start = Clock::now();
    auto loaded = log.load(&keys);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (loaded != lodestow::ProgressLog::Loaded::ok || keys.size() != args.keys) {
      throw std::runtime_error("the log did not load whole");
    }
    if (log.digests_loaded() != lodestow::RowDigests::Loaded::ok ||
        (args.keys > 0 && log.digest_of(bench::key_of_row(args.keys - 1)) != digest_of_row(args.keys - 1))) {
      throw std::runtime_error("the row digests did not load");
    }
    fmt::print("run {}:            {:.3f} s\n", run + 1, seconds);
    best = std::min(best, seconds);
  }
  fmt::print("best load time:   {:.3f} s\n", best);
  fmt::print("peak RSS:         {} KiB before loading, {} KiB after\n", before, bench::peak_rss_kib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_main("bench_log_load", [&] { return run(parse(argc, argv)); });
}
