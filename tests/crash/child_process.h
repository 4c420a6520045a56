#pragma once
// A lodestow run the crash test can kill at any instant, and a way to tell
// when the sandbox has finished with every connection a killed run left.
#include <chrono>
#include <string>
#include <vector>

namespace lodestow::testing {

struct ChildEnding {
  bool killed = false;     // ended by the SIGKILL of kill_and_reap
  bool timed_out = false;  // wait's limit passed, and it was killed
  int status = -1;         // exit status, or 128 + signal number
};

class ChildProcess {
 public:
  // Starts args[0] with input on its standard input (then closed) and both
  // output streams appended to output_path.
  ChildProcess(const std::vector<std::string>& args, const std::string& input, const std::string& output_path);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // SIGKILL, then reap. A child that has already exited is reaped as it
  // ended: a zombie keeps its pid, so the signal cannot reach anyone else.
  ChildEnding kill_and_reap();

  // Waits for the child to end by itself; kills it when limit passes first.
  ChildEnding wait(std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
};

// Waits until no connection accepted on 127.0.0.1:port is still open on the
// server side (established, or closed by the peer but not yet by the
// server). A killed client's last request is then either applied and
// recorded or dropped for good. False when limit passes first.
bool wait_until_port_idle(int port, std::chrono::milliseconds limit);

}  // namespace lodestow::testing
