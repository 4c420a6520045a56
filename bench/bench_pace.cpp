// How well `--parallel auto` finds a service's pace without being told it:
// the real lodestow uploads the bench's large file (key sku, 100 rows per
// batch) to the real sandbox in four shapes of service,
//
//   latency:   --delay-ms 50, no limit                          500 batches
//   workers:   --workers 4 --work-ms 50 (the rest queue)         500 batches
//   in-flight: --max-in-flight 4 --delay-ms 50 (429 beyond 4)    500 batches
//   rate:      --max-rate 10 --no-retry-after --delay-ms 50      200 batches
//
// once with --parallel auto and once with each fixed --parallel of 1 (the
// default, no option), 2, 4, 8, 16 and 32, each on a fresh sandbox with a
// fresh progress log. Per shape it prints the wall time, lodestow's own CPU
// time (user + system) and its share of the wall time, the upload requests
// the sandbox received and the share of them it refused (429 or 409), and
// whether every row was applied once; then whether auto meets its goals:
// within 1.2x of the best fixed --parallel, for the rate limit also within
// 1.25x of its minimum time ((batches - 10) / 10 s, its bucket holding 10 at
// the start, plus one answer's 50 ms), at most 10% of its requests refused,
// and its CPU time beyond the upload's own work (the least CPU time of the
// fixed runs) under 5% of its wall time. At the end, a Markdown table
// of the wall times for the README.
//
//   bench_pace [--shape NAME]... [--repeat N] [--batches-scale F] [--dir FOLDER]
//
// NAME is latency, workers, in-flight or rate (default: all four; about six
// minutes). With --repeat N each figure is the median of N runs.
// --batches-scale F multiplies the batches of every shape, for a shorter
// run. FOLDER (default /tmp) gets a scratch folder that is removed at the
// end. Exits 0 when every run completed, whether or not the goals were met,
// and 1 when a run of lodestow failed (that run is reported as failed and
// the others go on).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bench_main.h"
#include "bench_process.h"
#include "large_csv.h"

namespace {

constexpr std::uint64_t rows_per_batch = 100;  // any key but extended_id
constexpr double answer_seconds = 0.05;        // every shape's time to answer one upload

struct Shape {
  std::string name;
  std::string title;  // for the tables
  std::vector<std::string> sandbox_options;
  std::uint64_t batches;
  double rate = 0;  // uploads per second the service takes; 0: no rate limit
};

const std::vector<Shape>& all_shapes() {
  static const std::vector<Shape> shapes = {
      {"latency", "50 ms latency, no limit", {"--delay-ms", "50"}, 500},
      {"workers", "4 workers, 50 ms each, the rest queue", {"--workers", "4", "--work-ms", "50"}, 500},
      {"in-flight", "--max-in-flight 4, 50 ms latency", {"--max-in-flight", "4", "--delay-ms", "50"}, 500},
      {"rate",
       "10 uploads/s without Retry-After, 50 ms latency",
       {"--max-rate", "10", "--no-retry-after", "--delay-ms", "50"},
       200,
       10},
  };
  return shapes;
}

struct Configuration {
  std::string label;  // in the tables
  std::string column;  // in the Markdown table
  std::vector<std::string> options;
};

const std::vector<Configuration>& configurations() {
  static const std::vector<Configuration> all = [] {
    std::vector<Configuration> list = {{"--parallel auto", "auto", {"--parallel", "auto"}},
                                       {"--parallel 1 (default)", "1", {}}};
    for (int n : {2, 4, 8, 16, 32}) {
      list.push_back({fmt::format("--parallel {}", n), std::to_string(n), {"--parallel", std::to_string(n)}});
    }
    return list;
  }();
  return all;
}

struct Arguments {
  std::vector<std::string> shapes;
  int repeat = 1;
  double batches_scale = 1;
  std::string dir = "/tmp";
};

Arguments parse(int argc, char** argv) {
  Arguments args;
  CLI::App app("Wall time, CPU time and refusals of --parallel auto beside each fixed --parallel against four "
               "shapes of service",
               "bench_pace");
  std::vector<std::string> names;
  for (const Shape& shape : all_shapes()) names.push_back(shape.name);
  app.add_option("--shape", args.shapes, "A shape to measure (repeatable; default all)")
      ->check(CLI::IsMember(names));
  app.add_option("--repeat", args.repeat, "Runs of each configuration; the medians are shown")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--batches-scale", args.batches_scale, "Multiplies every shape's batches, for a shorter run")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--dir", args.dir, "Folder for the scratch files")->capture_default_str();
  bench::parse_options(app, argc, argv);
  if (args.shapes.empty()) args.shapes = names;
  return args;
}

void say(const std::string& line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

// One configuration against one shape: the medians of its runs.
struct Outcome {
  bool completed = true;     // every run ended with status 0
  std::string failure;       // the first failed run's status and last line
  bench::Figures figures;
  double requests = 0;
  double refused = 0;
  bool every_row_once = true;
  double refused_share() const { return requests > 0 ? refused / requests : 0; }
  double cpu_share() const { return figures.wall_seconds > 0 ? figures.cpu_seconds / figures.wall_seconds : 0; }
};

double median_of(std::vector<double> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

std::string last_line_of(const std::string& text) {
  std::istringstream in(text);
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) last = line;
  }
  return last;
}

class PaceBench {
 public:
  PaceBench(const Arguments& args, std::string scratch) : args_(args), scratch_(std::move(scratch)) {}

  std::uint64_t batches_of(const Shape& shape) const {
    return std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::llround(static_cast<double>(shape.batches) * args_.batches_scale)));
  }

  Outcome measure(const Shape& shape, const Configuration& configuration) {
    const std::uint64_t rows = batches_of(shape) * rows_per_batch;
    const std::string csv = csv_of(rows);
    Outcome outcome;
    std::vector<bench::Figures> figures;
    std::vector<double> requests;
    std::vector<double> refused;
    for (int i = 0; i < args_.repeat; ++i) {
      const int serial = ++serial_;
      const bench::SandboxProcess sandbox(scratch_, shape.sandbox_options, serial);
      const std::string log = fmt::format("{}/progress-{}.log", scratch_, serial);
      const std::string output = fmt::format("{}/lodestow-{}.txt", scratch_, serial);
      std::vector<std::string> command = {LODESTOW_BINARY, "--csv",    csv,           "--key",
                                          "sku",           "--logfile", log,           "--server",
                                          sandbox.url(),   "--token",  "sandbox-uat-token-0001"};
      command.insert(command.end(), configuration.options.begin(), configuration.options.end());
      const bench::Figures run = bench::timed_run(command, output);
      const nlohmann::json stats = bench::sandbox_stats(sandbox.url());
      if (run.exit_status != 0) {
        if (outcome.completed) {
          outcome.failure =
              fmt::format("exit status {}: {}", run.exit_status, last_line_of(bench::read_file(output)));
        }
        outcome.completed = false;
        ++failed_runs_;
        continue;
      }
      figures.push_back(run);
      requests.push_back(static_cast<double>(stats["uploads_received"].get<std::uint64_t>()));
      refused.push_back(static_cast<double>(stats["refused_in_flight"].get<std::uint64_t>() +
                                            stats["refused_rate"].get<std::uint64_t>() +
                                            stats["refused_in_progress"].get<std::uint64_t>()));
      if (stats["applied_items"].get<std::uint64_t>() != rows) outcome.every_row_once = false;
    }
    if (!outcome.completed) return outcome;
    outcome.figures = bench::median(figures);
    outcome.requests = median_of(requests);
    outcome.refused = median_of(refused);
    return outcome;
  }

  int failed_runs() const { return failed_runs_; }

 private:
  // One file per row count, written once.
  std::string csv_of(std::uint64_t rows) {
    const std::string path = fmt::format("{}/upload-{}.csv", scratch_, rows);
    if (!std::filesystem::exists(path)) bench::write_large_csv(path, rows, "sku");
    return path;
  }

  const Arguments& args_;
  std::string scratch_;
  int serial_ = 0;
  int failed_runs_ = 0;
};

std::string row_of(const Configuration& configuration, const Outcome& o) {
  if (!o.completed) return fmt::format("  {:<24} failed ({})", configuration.label, o.failure);
  return fmt::format("  {:<24} {:>7.2f} {:>7.3f} {:>6.2f}% {:>8} {:>7} {:>6.1f}%   {}", configuration.label,
                     o.figures.wall_seconds, o.figures.cpu_seconds, o.cpu_share() * 100, o.requests, o.refused,
                     o.refused_share() * 100, o.every_row_once ? "every row once" : "NOT every row once");
}

std::string verdict(bool met) { return met ? "met" : "NOT met"; }

// The goals of auto against one shape, one line each.
void judge(const Shape& shape, std::uint64_t batches, const std::map<std::string, Outcome>& outcomes) {
  const Outcome& automatic = outcomes.at("auto");
  const Configuration* best = nullptr;
  for (const Configuration& c : configurations()) {
    if (c.column == "auto" || !outcomes.at(c.column).completed) continue;
    if (best == nullptr || outcomes.at(c.column).figures.wall_seconds < outcomes.at(best->column).figures.wall_seconds) {
      best = &c;
    }
  }
  const std::string not_run = "NOT met (auto did not complete)";
  if (best == nullptr) {
    say("  auto within 1.2x of the best fixed --parallel: no fixed run completed");
  } else {
    const double best_wall = outcomes.at(best->column).figures.wall_seconds;
    say(fmt::format("  auto within 1.2x of the best fixed ({}, {:.2f} s): {}", best->label, best_wall,
                    automatic.completed ? fmt::format("{:.2f}x, {}", automatic.figures.wall_seconds / best_wall,
                                                      verdict(automatic.figures.wall_seconds <= 1.2 * best_wall))
                                        : not_run));
  }
  if (shape.rate > 0) {
    const double minimum =
        static_cast<double>(batches > 10 ? batches - 10 : 0) / shape.rate + answer_seconds;
    say(fmt::format("  auto within 1.25x of the rate limit's minimum time ({:.2f} s): {}", minimum,
                    automatic.completed ? fmt::format("{:.2f}x, {}", automatic.figures.wall_seconds / minimum,
                                                      verdict(automatic.figures.wall_seconds <= 1.25 * minimum))
                                        : not_run));
  }
  say(fmt::format("  auto refused at most 10% of its requests: {}",
                  automatic.completed ? fmt::format("{:.1f}%, {}", automatic.refused_share() * 100,
                                                    verdict(automatic.refused_share() <= 0.10))
                                      : not_run));
  // The upload's own work (checking, reading, sending, recording) costs
  // what it costs whatever the pace: the least CPU time of the fixed runs
  // is that work, and what auto spends beyond it is the cost of finding the
  // pace. Against a service that answers in 50 ms the work alone is a third
  // of the wall time of the fastest runs.
  double work = 0;
  for (const Configuration& c : configurations()) {
    const Outcome& o = outcomes.at(c.column);
    if (c.column != "auto" && o.completed && (work == 0 || o.figures.cpu_seconds < work)) work = o.figures.cpu_seconds;
  }
  if (automatic.completed) {
    const double beyond = std::max(0.0, automatic.figures.cpu_seconds - work) / automatic.figures.wall_seconds;
    say(fmt::format("  auto's CPU time {:.2f}% of its wall time ({}); beyond the upload's own work "
                    "(the least CPU time of a fixed run, {:.3f} s) {:.2f}%, under 5%: {}",
                    automatic.cpu_share() * 100, automatic.cpu_share() < 0.05 ? "under 5%" : "not under 5%", work,
                    beyond * 100, verdict(beyond < 0.05)));
  } else {
    say("  auto's CPU time: " + not_run);
  }
  if (automatic.completed && !automatic.every_row_once) say("  auto did NOT apply every row once");
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments args = parse(argc, argv);
  return bench::run_main("bench_pace", [&] {
    const bench::ScratchFolder folder(args.dir, "bench-pace");
    PaceBench bench_runs(args, folder.path());
    std::vector<std::pair<const Shape*, std::map<std::string, Outcome>>> results;
    for (const Shape& shape : all_shapes()) {
      if (std::find(args.shapes.begin(), args.shapes.end(), shape.name) == args.shapes.end()) continue;
      const std::uint64_t batches = bench_runs.batches_of(shape);
      std::string options;
      for (const auto& option : shape.sandbox_options) options += (options.empty() ? "" : " ") + option;
      say(fmt::format("{}: the sandbox with {}; {} batches of {} rows{}", shape.name, options, batches,
                      rows_per_batch, args.repeat > 1 ? fmt::format(", medians of {} runs", args.repeat) : ""));
      say(fmt::format("  {:<24} {:>7} {:>7} {:>7} {:>8} {:>7} {:>7}   {}", "configuration", "wall s", "CPU s",
                      "CPU %", "requests", "refused", "ref. %", "rows"));
      std::map<std::string, Outcome> outcomes;
      for (const Configuration& configuration : configurations()) {
        const Outcome outcome = bench_runs.measure(shape, configuration);
        say(row_of(configuration, outcome));
        outcomes.emplace(configuration.column, outcome);
      }
      judge(shape, batches, outcomes);
      say("");
      results.emplace_back(&shape, std::move(outcomes));
    }

    std::string header = "| Service | ";
    std::string rule = "|---|";
    for (const Configuration& c : configurations()) {
      header += c.column + " | ";
      rule += "--:|";
    }
    say(header + "auto refused |");
    say(rule + "--:|");
    for (const auto& [shape, outcomes] : results) {
      std::string line = fmt::format("| {} | ", shape->title);
      for (const Configuration& c : configurations()) {
        const Outcome& o = outcomes.at(c.column);
        line += o.completed ? fmt::format("{:.1f} s | ", o.figures.wall_seconds) : "failed | ";
      }
      const Outcome& automatic = outcomes.at("auto");
      line += automatic.completed ? fmt::format("{:.1f}% |", automatic.refused_share() * 100) : "failed |";
      say(line);
    }
    if (bench_runs.failed_runs() > 0) {
      say(fmt::format("{} run{} of lodestow failed to complete", bench_runs.failed_runs(),
                      bench_runs.failed_runs() == 1 ? "" : "s"));
      return 1;
    }
    return 0;
  });
}
