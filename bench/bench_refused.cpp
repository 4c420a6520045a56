// What finding the refused rows costs: the real lodestow uploads a file of
// 100,000 rows (data key extended_id) to the real sandbox with --keep-going,
// once clean and once with 10 rows the sandbox refuses spread through the
// file. Prints the upload requests and the wall time of both, and checks
// that every other row was applied once, that the rejects file holds exactly
// the 10 rows, and that the extra requests stay within 10 x 2 x 10 = 200.
//
//   bench_refused [--rows N] [--refused N] [--parallel N] [--dir FOLDER]
//
// FOLDER (default /tmp) gets a scratch folder that is removed at the end.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "bench_main.h"
#include "bench_process.h"

namespace {


constexpr const char* refused_text = "REFUSED-BY-THE-SANDBOX";

struct Arguments {
  std::uint64_t rows = 100000;
  std::uint64_t refused = 10;
  int parallel = 1;
  std::string dir = "/tmp";
};

Arguments parse(int argc, char** argv) {
  Arguments args;
  CLI::App app("Requests and wall time of a --keep-going upload with refused rows, next to a clean one",
               "bench_refused");
  app.add_option("--rows", args.rows, "Rows in the file")->capture_default_str();
  app.add_option("--refused", args.refused, "Rows the sandbox refuses, spread through the file")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  app.add_option("--parallel", args.parallel, "Batches in flight")->capture_default_str();
  app.add_option("--dir", args.dir, "Folder for the scratch files")->capture_default_str();
  bench::parse_options(app, argc, argv);
  return args;
}

std::string row_text(std::uint64_t row, bool refused) {
  return fmt::format("K{:010},{},2027-0{}-15,{}\n", row, fmt::format("L-{}", row % 97), 1 + row % 9,
                     refused ? refused_text : "fine");
}

// Refused rows spread evenly through the file.
std::set<std::uint64_t> refused_rows(const Arguments& args) {
  std::set<std::uint64_t> rows;
  const std::uint64_t step = args.rows / args.refused;
  for (std::uint64_t i = 0; i < args.refused; ++i) rows.insert(i * step + step / 2 + 1);
  return rows;
}

void write_csv(const std::string& path, const Arguments& args, const std::set<std::uint64_t>& refused) {
  std::ofstream out(path, std::ios::binary);
  out << "extended_id,batch,expiry,note\n";
  for (std::uint64_t row = 1; row <= args.rows; ++row) out << row_text(row, refused.count(row) > 0);
  if (!out) throw std::runtime_error("cannot write " + path);
}

struct Figures {
  double wall_seconds = 0;
  std::size_t requests = 0;
  std::size_t applied_items = 0;
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Items the sandbox applied, from its request log ("applied 250 items").
std::size_t applied_items(const std::string& sandbox_log) {
  std::size_t items = 0;
  for (auto at = sandbox_log.find("applied "); at != std::string::npos; at = sandbox_log.find("applied ", at + 1)) {
    items += std::stoul(sandbox_log.substr(at + 8));
  }
  return items;
}

Figures upload(const Arguments& args, const std::string& scratch, const std::string& csv, int expected_status) {
  static int serial = 0;
  ++serial;
  const bench::SandboxProcess sandbox(scratch, {"--refuse", refused_text}, serial);
  const std::string output = fmt::format("{}/lodestow-{}.txt", scratch, serial);
  std::vector<std::string> command = {LODESTOW_BINARY, "--csv",  csv,       "--server",
                                      sandbox.url(),   "--token", "sandbox-uat-token-0001", "--keep-going",
                                      "--parallel",    std::to_string(args.parallel)};
  const bench::Figures run = bench::timed_run(command, output);
  Figures figures;
  figures.wall_seconds = run.wall_seconds;
  if (run.exit_status != expected_status) {
    throw std::runtime_error(fmt::format("lodestow ended with {} instead of {}:\n{}", run.exit_status, expected_status,
                                         bench::read_file(output)));
  }
  // The sandbox's request log, where bench_process puts it.
  const std::string sandbox_log = bench::read_file(fmt::format("{}/sandbox-{}.txt", scratch, serial));
  figures.requests = count_of(sandbox_log, "POST /api/v2/scm/upload/");
  figures.applied_items = applied_items(sandbox_log);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments args = parse(argc, argv);
  return bench::run_main("bench_refused", [&] {
    const bench::ScratchFolder folder(args.dir, "bench-refused");
    const std::string& scratch = folder.path();
    const std::set<std::uint64_t> refused = refused_rows(args);
    const std::string clean_csv = scratch + "/clean.csv";
    const std::string refusing_csv = scratch + "/refusing.csv";
    write_csv(clean_csv, args, {});
    write_csv(refusing_csv, args, refused);
    fmt::print("{} rows, {} of them refused, --parallel {}\n", args.rows, refused.size(), args.parallel);

    const Figures clean = upload(args, scratch, clean_csv, 0);
    const Figures refusing = upload(args, scratch, refusing_csv, 6);
    fmt::print("{:<10} {:>10} {:>10} {:>14}\n", "", "requests", "wall s", "rows applied");
    fmt::print("{:<10} {:>10} {:>10.2f} {:>14}\n", "clean", clean.requests, clean.wall_seconds, clean.applied_items);
    fmt::print("{:<10} {:>10} {:>10.2f} {:>14}\n", "refusing", refusing.requests, refusing.wall_seconds,
               refusing.applied_items);

    std::string expected_rejects = "extended_id,batch,expiry,note\n";
    for (std::uint64_t row : refused) expected_rejects += row_text(row, true);
    const bool rejects_exact = bench::read_file(scratch + "/refusing.rejects.csv") == expected_rejects;
    const bool applied_once = refusing.applied_items == args.rows - refused.size();
    const std::size_t extra = refusing.requests - clean.requests;
    const std::size_t allowed = refused.size() * 2 * 10;
    fmt::print("every other row applied once: {}\n", applied_once ? "yes" : "NO");
    fmt::print("the rejects file holds exactly the refused rows: {}\n", rejects_exact ? "yes" : "NO");
    fmt::print("extra requests: {} (goal: at most {}): {}\n", extra, allowed, extra <= allowed ? "met" : "NOT met");
    return applied_once && rejects_exact && extra <= allowed ? 0 : 1;
  });
}
