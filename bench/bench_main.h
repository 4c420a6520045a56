#pragma once
// What every benchmark's main does alike: reading its options, a scratch
// folder of its own, its peak memory and CPU time, and a failure told in
// one line.
#include <functional>
#include <string>

#include <CLI/CLI.hpp>

namespace bench {

// Parses the options; --help and a wrong option end the program as CLI11
// has it.
void parse_options(CLI::App& app, int argc, char** argv);

// A fresh folder inside `dir`, removed with all it holds when this goes.
class ScratchFolder {
 public:
  ScratchFolder(const std::string& dir, const std::string& name);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The process's peak resident memory so far, in KiB.
long peak_rss_kib();

// The process's CPU time so far, user and system, in seconds.
double cpu_seconds();

// Runs body and gives its exit status; an exception is printed as
// "name: reason" and gives 1.
int run_main(const char* name, const std::function<int()>& body);

}  // namespace bench
