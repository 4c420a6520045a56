#pragma once
// Runs a program to completion with given standard input and collects its
// output and exit status; used by the end-to-end tests to drive the real
// binaries.
#include <functional>
#include <string>
#include <vector>

namespace lodestow::testing {

struct ProcessResult {
  int status = -1;     // exit status, or 128 + signal number
  std::string out;     // standard output (everything, when merged)
  std::string err;     // standard error (empty when merged)
};

// Once the program's output holds `after` (looked for after the text the step
// before matched), `action` runs and then `input` is written to standard input.
struct ProcessStep {
  std::string after;
  std::function<void()> action;
  std::string input;
};

struct ProcessRequest {
  std::vector<std::string> args;  // args[0] is the program
  std::string input;              // written to standard input, then closed
  bool merge_output = false;      // standard error into standard output, in order
  std::string cwd;
  int timeout_seconds = 180;
  long file_size_limit = -1;      // RLIMIT_FSIZE in bytes, when >= 0
  long memory_limit = -1;         // RLIMIT_AS in bytes, when >= 0
  std::vector<int> closed_descriptors;  // of 0, 1, 2: closed when the program starts
  // Changes to the inherited environment: "NAME=value" sets, "NAME" removes.
  std::vector<std::string> environment;
  std::vector<ProcessStep> steps; // standard input stays open until every step has run
};

ProcessResult run_process(const ProcessRequest& request);

// A program left running in the background (the sandbox); killed on destruction.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& args, const std::string& output_path);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  int pid() const { return pid_; }
  void stop();
  // Waits for the program to end by itself; its exit status (128 + signal).
  int wait();

 private:
  int pid_ = -1;
};

}  // namespace lodestow::testing
