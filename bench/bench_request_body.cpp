// The client's CPU for forming the request bodies of an upload: every row
// read again, its key normalised, its item appended to the batch's body,
// each finished body's Idempotency-Key computed (the log's epoch, each
// row's logged digest and the body) and each row's digest taken (for the
// digest file), as the upload pass does before a byte is sent. The key's
// input beyond the body is also timed apart: keys of the body and epoch
// alone against keys with the digests too.
// Each part is timed on its own, as CPU time of this process (the machine
// is shared; CPU time is what the rows cost).
//
//   bench_request_body [--rows N] [--runs N] [--batch N] [CSV_PATH]
//       Uses CSV_PATH (written first when it does not exist yet) or a file
//       in a scratch folder.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "csv/csv_reader.h"
#include "csv/input_file.h"
#include "csv/key_value.h"
#include "csv/row.h"
#include "bench_main.h"
#include "large_csv.h"
#include "base/stable_hash.h"
#include "upload/idempotency_key.h"
#include "upload/request_body.h"
#include "upload/row_digest.h"

namespace {

struct Arguments {
  std::optional<std::string> csv_path;
  std::uint64_t rows = 1000000;
  int runs = 3;
  std::size_t batch = 1000;
};

Arguments parse(int argc, char** argv) {
  Arguments args;
  CLI::App app("CPU time of building the request bodies of an upload", "bench_request_body");
  app.add_option("--rows", args.rows, "Rows of the generated file")->capture_default_str();
  app.add_option("--runs", args.runs, "Passes to time")->check(CLI::PositiveNumber)->capture_default_str();
  app.add_option("--batch", args.batch, "Rows per request body")->check(CLI::PositiveNumber)->capture_default_str();
  app.add_option("CSV_PATH", args.csv_path, "Use this file instead of a generated one");
  bench::parse_options(app, argc, argv);
  return args;
}

// bodies_and_keys: a new key for each body and the stable hash the record
// of sends keeps of it (its write and sync are the file system's, not CPU
// of this kind).
enum class Work { read_rows, build_bodies, bodies_and_keys, keys_and_digests };

struct Pass {
  double cpu = 0;
  std::size_t rows = 0;
  std::size_t body_bytes = 0;
};

// One pass over the file as the upload makes it, doing as much of the work as asked.
Pass one_pass(const std::string& path, Work work, std::size_t batch_rows) {
  std::string error;
  lodestow::InputFile file = lodestow::InputFile::open(path, error);
  if (!file.is_open()) throw std::runtime_error(fmt::format("cannot open {}: {}", path, error));
  const double start = bench::cpu_seconds();
  lodestow::CsvReader reader(file.descriptor(), ',');
  lodestow::Fields fields;
  if (reader.next(fields) != lodestow::ReadStatus::record) throw std::runtime_error("no header");
  const lodestow::Header header(fields);
  const std::size_t key_column = *header.column_of("extended_id");
  lodestow::RequestBody body;
  lodestow::RowDigestBatch digests(header, key_column);
  std::uint64_t digest_sum = 0;
  std::size_t in_batch = 0;
  std::size_t keys_made = 0;
  Pass pass;
  auto finish_batch = [&] {
    std::string_view text = body.finish();
    pass.body_bytes += text.size();
    if (work >= Work::bodies_and_keys) {
      lodestow::StableHasher hasher;
      hasher.add(text);
      keys_made += lodestow::new_idempotency_key().size() + (hasher.value() & 1);
    }
    if (work >= Work::keys_and_digests) {
      for (std::uint64_t digest : digests.digests()) digest_sum += digest;
      digests.clear();
    }
    in_batch = 0;
  };
  while (reader.next(fields) == lodestow::ReadStatus::record) {
    ++pass.rows;
    auto key = lodestow::normalize_key_value(true, *lodestow::value_at(fields, key_column));
    if (work == Work::read_rows) continue;
    if (in_batch == 0) body.start("extended_id");
    body.add_item(header, fields, key_column, *key);
    if (work >= Work::keys_and_digests) digests.add(fields, *key);
    if (++in_batch == batch_rows) finish_batch();
  }
  if (in_batch > 0 && work != Work::read_rows) finish_batch();
  pass.cpu = bench::cpu_seconds() - start;
  if (work >= Work::bodies_and_keys && keys_made == 0 && pass.rows > 0) throw std::runtime_error("no keys made");
  if (work >= Work::keys_and_digests && digest_sum == 0 && pass.rows > 0) throw std::runtime_error("no digests");
  return pass;
}

double best_of(const std::string& path, Work work, const Arguments& args, Pass& last) {
  double best = 1e9;
  for (int i = 0; i < args.runs; ++i) {
    last = one_pass(path, work, args.batch);
    best = std::min(best, last.cpu);
  }
  return best;
}

int run(const Arguments& args) {
  const char* tmpdir = std::getenv("TMPDIR");
  const bench::ScratchFolder folder(tmpdir && *tmpdir ? tmpdir : "/tmp", "bench-body");
  const std::string csv = args.csv_path.value_or(folder.path() + "/large.csv");
  struct stat info {};
  if (::stat(csv.c_str(), &info) != 0) bench::write_large_csv(csv, args.rows);

  Pass pass;
  const double reading = best_of(csv, Work::read_rows, args, pass);
  const double bodies = best_of(csv, Work::build_bodies, args, pass);
  const double with_keys = best_of(csv, Work::bodies_and_keys, args, pass);
  const double with_digests = best_of(csv, Work::keys_and_digests, args, pass);

  const auto rows = static_cast<double>(pass.rows);
  fmt::print("rows:                 {} in bodies of {} rows; {:.1f} MB of bodies\n", pass.rows, args.batch,
             static_cast<double>(pass.body_bytes) / 1e6);
  fmt::print("reading rows:         {:.3f} s CPU ({:.0f} ns/row), best of {}\n", reading, reading / rows * 1e9,
             args.runs);
  fmt::print("+ request bodies:     {:.3f} s CPU ({:.0f} ns/row; bodies alone {:.3f} s)\n", bodies,
             bodies / rows * 1e9, bodies - reading);
  fmt::print("+ Idempotency-Keys:   {:.3f} s CPU ({:.0f} ns/row; keys alone {:.3f} s)\n", with_keys,
             with_keys / rows * 1e9, with_keys - bodies);
  fmt::print("+ row digests:        {:.3f} s CPU ({:.0f} ns/row; digests alone {:.3f} s)\n", with_digests,
             with_digests / rows * 1e9, with_digests - with_keys);
  fmt::print("per 1,000,000 rows:   {:.3f} s CPU to form every request and digest its rows; target <= 1.0 s: {}\n",
             with_digests / rows * 1e6, with_digests / rows * 1e6 <= 1.0 ? "met" : "NOT met");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_main("bench_request_body", [&] { return run(parse(argc, argv)); });
}
