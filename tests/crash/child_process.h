#pragma once
// A lodestow run the crash test can kill at any instant, and a way to tell
// when the sandbox has finished with every connection a killed run left.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace lodestow::testing {

struct ChildEnding {
  bool killed = false;     // ended by the SIGKILL of kill_and_reap
  bool timed_out = false;  // finish's limit passed, and it was killed
  int status = -1;         // exit status, or 128 + signal number
};

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts args[0] with input on its standard input (then closed); both
  // output streams go to one pipe that this object reads. A file size limit
  // (RLIMIT_FSIZE, in bytes) applies when it is not negative. The child gets
  // this process's environment and `environment` (NAME=value entries).
  ChildProcess(const std::vector<std::string>& args, const std::string& input, long file_size_limit = -1,
               const std::vector<std::string>& environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Collects output until the deadline, until the output holds marker
  // `count` times (when marker is not empty), or until the output ends.
  void read_output_until(Clock::time_point deadline, const std::string& marker = {}, std::size_t count = 0);

  // SIGKILL, then reap. A child that has already exited is reaped as it
  // ended: a zombie keeps its pid, so the signal cannot reach anyone else.
  ChildEnding kill_and_reap();

  // Collects the output to its end and reaps the child; kills it when limit
  // passes first.
  ChildEnding finish(std::chrono::milliseconds limit);

  // Standard output and standard error as read so far.
  const std::string& output() const { return output_; }

 private:
  bool read_some(int timeout_ms);  // false once the output has ended
  std::size_t count_of(const std::string& marker);

  int pid_ = -1;
  int out_fd_ = -1;
  std::string output_;
  std::string counted_marker_;
  std::size_t counted_up_to_ = 0;
  std::size_t counted_ = 0;
};

// Waits until no connection accepted on 127.0.0.1:port is still open on the
// server side (established, or closed by the peer but not yet by the
// server). A killed client's last request is then either applied and
// recorded or dropped for good. False when limit passes first.
bool wait_until_port_idle(int port, std::chrono::milliseconds limit);

}  // namespace lodestow::testing
