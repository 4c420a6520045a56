// How close an upload comes to a throttling service's own limit, and what it
// costs the client meanwhile: the real lodestow uploads 200 batches to the
// real sandbox, which pauses before every answer and refuses what goes
// beyond its limit, once per kind of limit:
//
//   --max-in-flight 2, --parallel 8: goal within 1.3x of 200 x 0.1 s / 2 = 10 s
//   --max-in-flight 4, --parallel 16: goal within 1.3x of 5 s
//   --max-rate 20,     --parallel 8: goal within 1.3x of 10 s
//
// and lodestow's CPU time (user + system) while throttled under 5% of the
// wall time in each. Each upload is compared with the same upload against a
// sandbox without the limit at the limit's own --parallel: its wall time is
// what this machine achieves at best, and its CPU time is the work of
// checking, reading and sending the rows, so what the throttled run spends
// beyond it is the cost of being throttled.
// Then the run that once ended after 6 batches: --parallel 64 against
// --max-in-flight 1 and 300 ms per answer, 130 batches, which must complete
// with every row applied once.
//
//   bench_throttle [--delay-ms MS] [--dir FOLDER] [--skip-repro]
#include <curl/curl.h>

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
  int delay_ms = 100;
  std::string dir = "/tmp";
  bool skip_repro = false;
};

Arguments parse(int argc, char** argv) {
  Arguments args;
  CLI::App app("Wall and CPU time of uploads to a sandbox that throttles", "bench_throttle");
  app.add_option("--delay-ms", args.delay_ms, "The sandbox's pause before each answer")->capture_default_str();
  app.add_option("--dir", args.dir, "Folder for the scratch files")->capture_default_str();
  app.add_flag("--skip-repro", args.skip_repro, "Leave out the --parallel 64 run (about a minute)");
  bench::parse_options(app, argc, argv);
  return args;
}

struct Scenario {
  std::string name;
  std::vector<std::string> sandbox_options;
  int parallel;
  std::uint64_t batches;
  double ideal_seconds;  // 0: no goal for the wall time
  int reference_parallel;  // as many in flight as the limit takes
  int delay_ms = 0;        // 0: --delay-ms
};

struct Upload {
  bench::Figures figures;
  nlohmann::json stats;
};

Upload upload(const Arguments& args, const std::string& scratch, const Scenario& s, bool limited, int parallel,
              int serial) {
  const std::string csv = fmt::format("{}/upload-{}.csv", scratch, s.batches);
  if (!std::filesystem::exists(csv)) bench::write_large_csv(csv, s.batches * 1000);
  std::vector<std::string> options = {"--delay-ms", std::to_string(s.delay_ms > 0 ? s.delay_ms : args.delay_ms)};
  if (limited) options.insert(options.end(), s.sandbox_options.begin(), s.sandbox_options.end());
  bench::SandboxProcess sandbox(scratch, options, serial);
  const std::string log = fmt::format("{}/progress-{}.log", scratch, serial);
  const std::string output = fmt::format("{}/lodestow-{}.txt", scratch, serial);
  Upload u;
  u.figures = bench::timed_run({LODESTOW_BINARY, "--csv", csv, "--logfile", log, "--server", sandbox.url(), "--token",
                                "sandbox-uat-token-0001", "--parallel", std::to_string(parallel)},
                               output);
  u.stats = bench::sandbox_stats(sandbox.url());
  if (u.figures.exit_status != 0) fmt::print("{}\n", bench::read_file(output));
  return u;
}

bool measure(const Arguments& args, const std::string& scratch, const Scenario& s, int& serial) {
  const Upload limited = upload(args, scratch, s, true, s.parallel, ++serial);
  const Upload reference = upload(args, scratch, s, false, s.reference_parallel, ++serial);
  const bench::Figures& f = limited.figures;
  const nlohmann::json& stats = limited.stats;
  const double cpu_share = f.cpu_seconds / f.wall_seconds;
  const double throttled_share = (f.cpu_seconds - reference.figures.cpu_seconds) / f.wall_seconds;
  const bool once = stats["applied_items"].get<std::uint64_t>() == s.batches * 1000;
  fmt::print("{}\n", s.name);
  fmt::print("  exit status {}, wall {:.2f} s, CPU {:.3f} s ({:.2f}% of the wall time)\n", f.exit_status,
             f.wall_seconds, f.cpu_seconds, cpu_share * 100);
  fmt::print("  without the limit at --parallel {}: wall {:.2f} s, CPU {:.3f} s; "
             "CPU beyond it {:.2f}% of the wall time\n",
             s.reference_parallel, reference.figures.wall_seconds, reference.figures.cpu_seconds,
             throttled_share * 100);
  fmt::print("  sandbox: {} rows applied ({}), {} repeats dropped, 429s {} (in flight) + {} (rate), "
             "peak in flight {}\n",
             stats["applied_items"].get<std::uint64_t>(), once ? "every row once" : "NOT every row once",
             stats["dropped_repeats"].get<std::uint64_t>(), stats["refused_in_flight"].get<std::uint64_t>(),
             stats["refused_rate"].get<std::uint64_t>(), stats["peak_in_flight"].get<std::uint64_t>());
  bool met = f.exit_status == 0 && once && throttled_share < 0.05;
  if (s.ideal_seconds > 0) {
    const double ratio = f.wall_seconds / s.ideal_seconds;
    met = met && ratio <= 1.3;
    fmt::print("  {:.2f}x the ideal {:.1f} s (goal: at most 1.3x); {:.2f}x the run without the limit\n", ratio,
               s.ideal_seconds, f.wall_seconds / reference.figures.wall_seconds);
  }
  fmt::print("  goals {}\n", met ? "met" : "NOT met");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments args = parse(argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const double batch_seconds = args.delay_ms / 1000.0;
  std::vector<Scenario> scenarios = {
      {"--max-in-flight 2, --parallel 8", {"--max-in-flight", "2"}, 8, 200, 200 * batch_seconds / 2, 2},
      {"--max-in-flight 4, --parallel 16", {"--max-in-flight", "4"}, 16, 200, 200 * batch_seconds / 4, 4},
      {"--max-rate 20, --parallel 8", {"--max-rate", "20"}, 8, 200, 200 / 20.0,
       static_cast<int>(20 * batch_seconds + 0.5)},
  };
  if (!args.skip_repro) {
    scenarios.push_back({"--parallel 64 against --max-in-flight 1 --delay-ms 300 (130 batches)",
                         {"--max-in-flight", "1"}, 64, 130, 0, 1, 300});
  }
  return bench::run_main("bench_throttle", [&] {
    const bench::ScratchFolder folder(args.dir, "bench-throttle");
    const std::string& scratch = folder.path();
    int exit_status = 0;
    int serial = 0;
    for (const Scenario& s : scenarios) {
      if (!measure(args, scratch, s, serial)) exit_status = 1;
    }
    return exit_status;
  });
}
