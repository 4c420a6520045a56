#pragma once
// The real binaries for the benchmarks that run lodestow against the
// sandbox: starting a program, a sandbox on a free port, one timed upload,
// and the sandbox's own counts.
#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bench {

std::string read_file(const std::string& path);

// Starts a program with standard input from /dev/null and its output into a file.
pid_t spawn(const std::vector<std::string>& args, const std::string& output_path);

// A lodestow-sandbox on 127.0.0.1 with the given options, stopped at the end.
class SandboxProcess {
 public:
  SandboxProcess(const std::string& scratch, const std::vector<std::string>& options, int serial);
  ~SandboxProcess();
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

struct Figures {
  double wall_seconds = 0;
  double cpu_seconds = 0;  // user + system, lodestow's own
  int exit_status = 0;
};

// Runs lodestow to its end with its output in output_path.
Figures timed_run(const std::vector<std::string>& command, const std::string& output_path);

// The median of each figure on its own (a process's CPU time varies by some
// 15% from run to run on a shared machine); the exit status is the worst.
Figures median(std::vector<Figures> runs);

// GET /sandbox/stats of the sandbox at url. Throws std::runtime_error when
// it does not answer.
nlohmann::json sandbox_stats(const std::string& url);

}  // namespace bench
