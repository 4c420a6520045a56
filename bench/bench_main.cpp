/*
 * Serves the frame around a benchmark's measurement: options are parsed, a scratch folder lives as
 * long as its object, and exceptions become exit status 1.
 */
#include "bench_main.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include <fmt/core.h>

namespace bench {

void parse_options(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // std::exit runs no destructors of local objects, so options have to be parsed before a
    // ScratchFolder exists, or its folder would stay on disk.
    std::exit(app.exit(error));
  }
}

ScratchFolder::ScratchFolder(const std::string& dir, const std::string& name)
    : path_(dir + "/lodestow-" + name + "-XXXXXX") {
  // mkdtemp replaces the six X's inside path_ itself, so path_ holds the real name afterwards.
  if (::mkdtemp(path_.data()) == nullptr) throw std::runtime_error("cannot create a scratch folder in " + dir);
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

long peak_rss_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int run_main(const char* name, const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}: {}\n", name, e.what());
    return 1;
  }
}

}  // namespace bench
