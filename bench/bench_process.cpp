/*
 * Runs the programs under test as child processes and gathers their figures. A SandboxProcess
 * starts its server through spawn and polls a port file until the address is known; timed_run then
 * starts an upload against that address and blocks until it ends. sandbox_stats has to be called
 * while the SandboxProcess is still alive, since the counts come from the running server over
 * HTTP.
 */
#include "bench_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/core.h>

extern char** environ;

namespace bench {
namespace {

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// libcurl may deliver one body in several pieces, so each is appended; returning any other count
// than the one received would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

}  // namespace

// A file that cannot be opened gives an empty string, which the wait for the port file relies on.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

pid_t spawn(const std::vector<std::string>& args, const std::string& output_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in this order in the child: descriptor 1 must already be the output file when
  // 2 is made a copy of it, and both then share one write position.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  // The pointers borrow from args, which outlives the posix_spawn call.
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The error comes back as the return value, and argv[0] is taken as a path, with no search of
  // PATH. The caller has to wait for the returned pid.
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

SandboxProcess::SandboxProcess(const std::string& scratch, const std::vector<std::string>& options, int serial) {
  const std::string port_file = fmt::format("{}/port-{}", scratch, serial);
  std::vector<std::string> command = {SANDBOX_BINARY, "--port", "0", "--port-file", port_file};
  command.insert(command.end(), options.begin(), options.end());
  pid_ = spawn(command, fmt::format("{}/sandbox-{}.txt", scratch, serial));
  for (int i = 0; i < 500; ++i) {
    const std::string text = read_file(port_file);
    // The newline marks the number as complete: a partly written "432" of "43210" would otherwise
    // pass for a port. With 500 tries 10 ms apart, the wait lasts about 5 seconds.
    if (!text.empty() && text.back() == '\n') {
      url_ = "http://127.0.0.1:" + std::to_string(std::stoi(text));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("the sandbox did not start");
}

SandboxProcess::~SandboxProcess() {
  kill(pid_, SIGTERM);
  // Waiting reaps the child and keeps a stopping sandbox from overlapping whatever is measured
  // next.
  waitpid(pid_, nullptr, 0);
}

Figures timed_run(const std::vector<std::string>& command, const std::string& output_path) {
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = spawn(command, output_path);
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this child alone, where RUSAGE_CHILDREN would add up every child
  // reaped so far, sandboxes included.
  wait4(pid, &status, 0, &usage);
  Figures figures;
  figures.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  figures.cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  // A death by signal becomes 128 plus its number, as in a shell: SIGKILL (9) gives 137, so it
  // never looks like success.
  figures.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return figures;
}

Figures median(std::vector<Figures> runs) {
  if (runs.empty()) throw std::logic_error("the median of no runs");
  // For an even count this is the upper of the two middle values: wall times 1, 2, 3 and 4 give
  // index 2, so 3.
  const auto middle = static_cast<std::ptrdiff_t>(runs.size() / 2);
  Figures m;
  std::nth_element(runs.begin(), runs.begin() + middle, runs.end(),
                   [](const Figures& a, const Figures& b) { return a.wall_seconds < b.wall_seconds; });
  m.wall_seconds = runs[static_cast<std::size_t>(middle)].wall_seconds;
  std::nth_element(runs.begin(), runs.begin() + middle, runs.end(),
                   [](const Figures& a, const Figures& b) { return a.cpu_seconds < b.cpu_seconds; });
  m.cpu_seconds = runs[static_cast<std::size_t>(middle)].cpu_seconds;
  for (const Figures& run : runs) m.exit_status = std::max(m.exit_status, run.exit_status);
  return m;
}

nlohmann::json sandbox_stats(const std::string& url) {
  std::string body;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("cannot read the sandbox's stats");
  const std::string address = url + "/sandbox/stats";
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  const CURLcode code = curl_easy_perform(curl);
  // The handle is released before the result is checked, so the throw below does not leak it.
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) throw std::runtime_error("cannot read the sandbox's stats");
  return nlohmann::json::parse(body);
}

}  // namespace bench
