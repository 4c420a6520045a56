// What several batches in flight buy against a slow service: the real
// lodestow uploads the same file to the real sandbox, which pauses before
// every answer, once with one batch in flight (the default) and once with
// --parallel N. Prints the wall time and lodestow's own CPU time per row of
// both runs, and how they compare with the goals (wall time at most 1/6 of
// the default's, CPU time per row at most 10% above it).
//
//   bench_parallel [--rows N] [--delay-ms MS] [--parallel N] [--repeat N] [--dir FOLDER]
//
// Defaults: 100,000 rows, 200 ms per answer, --parallel 8, 3 uploads of
// each kind (the medians are compared: a process's CPU time varies by some
// 15% from run to run on a shared machine). FOLDER (default /tmp) gets a
// scratch folder that is removed at the end.
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "bench_main.h"
#include "bench_process.h"
#include "large_csv.h"

namespace {

struct Arguments {
  std::uint64_t rows = 100000;
  int delay_ms = 200;
  int parallel = 8;
  int repeat = 3;
  std::string dir = "/tmp";
};

// Options are read with CLI11, as the product's own are: --help lists them.
Arguments parse(int argc, char** argv) {
  Arguments args;
  CLI::App app("Wall and CPU time of an upload with and without --parallel against a slow sandbox", "bench_parallel");
  app.add_option("--rows", args.rows, "Rows in the file")->capture_default_str();
  app.add_option("--delay-ms", args.delay_ms, "The sandbox's pause before each answer")->capture_default_str();
  app.add_option("--parallel", args.parallel, "Batches in flight for the compared run")->capture_default_str();
  app.add_option("--repeat", args.repeat, "Uploads of each kind")->check(CLI::PositiveNumber)->capture_default_str();
  app.add_option("--dir", args.dir, "Folder for the scratch files")->capture_default_str();
  bench::parse_options(app, argc, argv);
  return args;
}

using bench::Figures;

Figures upload(const Arguments& args, const std::string& scratch, const std::string& csv, int parallel) {
  static int serial = 0;
  bench::SandboxProcess sandbox(scratch, {"--delay-ms", std::to_string(args.delay_ms)}, ++serial);
  const std::string log = fmt::format("{}/progress-{}.log", scratch, serial);
  std::filesystem::remove(log);
  const std::string output = fmt::format("{}/lodestow-{}.txt", scratch, parallel);
  std::vector<std::string> command = {LODESTOW_BINARY, "--csv", csv, "--logfile", log, "--server", sandbox.url(),
                                      "--token", "sandbox-uat-token-0001"};
  if (parallel > 1) {
    command.push_back("--parallel");
    command.push_back(std::to_string(parallel));
  }
  const Figures figures = bench::timed_run(command, output);
  if (figures.exit_status != 0) {
    throw std::runtime_error(
        fmt::format("lodestow failed (status {}):\n{}", figures.exit_status, bench::read_file(output)));
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments args = parse(argc, argv);
  return bench::run_main("bench_parallel", [&] {
    const bench::ScratchFolder folder(args.dir, "bench-parallel");
    const std::string& scratch = folder.path();
    const std::string csv = scratch + "/upload.csv";
    bench::write_large_csv(csv, args.rows);
    fmt::print("{} rows, the sandbox answers each upload after {} ms\n", args.rows, args.delay_ms);
    std::vector<Figures> ones, manys;
    for (int i = 0; i < args.repeat; ++i) {
      ones.push_back(upload(args, scratch, csv, 1));
      manys.push_back(upload(args, scratch, csv, args.parallel));
    }
    const Figures one = bench::median(ones);
    const Figures many = bench::median(manys);
    const auto per_row = [&](const Figures& f) { return f.cpu_seconds / static_cast<double>(args.rows) * 1e6; };
    fmt::print("medians of {} uploads each:\n", args.repeat);
    fmt::print("{:<14} {:>10} {:>10} {:>14}\n", "", "wall s", "CPU s", "CPU us/row");
    fmt::print("{:<14} {:>10.2f} {:>10.3f} {:>14.3f}\n", "default", one.wall_seconds, one.cpu_seconds, per_row(one));
    fmt::print("{:<14} {:>10.2f} {:>10.3f} {:>14.3f}\n", fmt::format("--parallel {}", args.parallel),
               many.wall_seconds, many.cpu_seconds, per_row(many));
    const double wall_ratio = many.wall_seconds / one.wall_seconds;
    const double cpu_ratio = many.cpu_seconds / one.cpu_seconds;
    fmt::print("wall time: {:.3f} of the default's (goal: at most {:.3f}): {}\n", wall_ratio, 1.0 / 6,
               wall_ratio <= 1.0 / 6 ? "met" : "NOT met");
    fmt::print("CPU per row: {:.3f} of the default's (goal: at most 1.100): {}\n", cpu_ratio,
               cpu_ratio <= 1.10 ? "met" : "NOT met");
    return 0;
  });
}
