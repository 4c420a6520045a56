// What the text check (well-formed UTF-8, no NUL) costs by itself: every
// line of a CSV file is checked as the reader checks a record, line end
// included, and the CPU time of the best of several passes is printed. The
// file is read into memory first, so only the check is timed.
//
//   bench_text_check [--runs N] CSV_PATH
//       CSV_PATH: e.g. one written by bench_validate --write-only.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "bench_main.h"
#include "csv/utf8.h"

namespace {

struct Arguments {
  std::string csv_path;
  int runs = 5;
};

Arguments parse(int argc, char** argv) {
  Arguments args;
  CLI::App app("CPU time of the UTF-8 and NUL check over every line of a file", "bench_text_check");
  app.add_option("--runs", args.runs, "Passes to time")->check(CLI::PositiveNumber)->capture_default_str();
  app.add_option("CSV_PATH", args.csv_path, "File whose lines are checked")->required();
  bench::parse_options(app, argc, argv);
  return args;
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

bool has_non_ascii(std::string_view line) {
  return std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

int run(const Arguments& args) {
  const std::string text = read_whole(args.csv_path);
  const std::vector<std::string_view> lines = lines_of(text);
  const auto mixed = std::count_if(lines.begin(), lines.end(), has_non_ascii);
  double best = 1e300;
  std::size_t faulty = 0;
  for (int run = 0; run < args.runs; ++run) {
    faulty = 0;
    const double before = bench::cpu_seconds();
    for (std::string_view line : lines) faulty += lodestow::check_text(line) != lodestow::TextFault::none;
    best = std::min(best, bench::cpu_seconds() - before);
  }
  const double megabytes = static_cast<double>(text.size()) / 1e6;
  fmt::print("lines {} ({} with non-ASCII bytes, {} faulty)  size {:.1f} MB  best of {}: cpu {:.4f} s "
             "({:.1f} ns/line, {:.0f} MB/s)\n",
             lines.size(), mixed, faulty, megabytes, args.runs, best,
             best / static_cast<double>(lines.size()) * 1e9, megabytes / best);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_main("bench_text_check", [&] { return run(parse(argc, argv)); });
}
