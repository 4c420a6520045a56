/*
 * Runs a program as a child process and gathers what it prints, so that a caller can kill it at a
 * chosen moment. The constructor forks and hands over the input; from then on the collected output
 * grows only while a member function reads the pipe. pid_ stays positive until the child is
 * reaped, and out_fd_ stays open until the output ends. A separate helper polls the kernel's TCP
 * tables until a port is idle.
 */
#include "crash/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lodestow::testing {
namespace {

// A child ended by SIGKILL (9) gives 137; -1 is left for a wait status that is neither an exit nor
// a signal.
int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// Server-side connections of the port in /proc/net/tcp* that the server
// has not closed yet: 01 established, 03 handshake under way, 08 the peer
// closed and the server still holds the socket (its handler may be running).
bool port_has_open_connections(const std::string& table, int port) {
  // A table that cannot be opened yields no lines and so counts as having no connections.
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // Ports are hexadecimal here: 0100007F:1F90 is port 8080. Matching the local column picks the
    // server's end of a connection, not the client's.
    if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    if (state == "01" || state == "03" || state == "08") return true;
  }
  return false;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::string& input, long file_size_limit,
                           const std::vector<std::string>& environment) {
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec drops the child's spare pipe ends at execve, while the dup2 copies stay open.
  // Otherwise the child would hold a write end of its own input and never see it end.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Made before fork: the child may only call what is safe after it.
  // The given entries first: of two entries of one name, the first counts.
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(out_pipe[1], STDERR_FILENO);
    if (file_size_limit >= 0) {
      rlimit limit{static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
      // _exit skips the exit handlers and stdio buffers copied from the parent. Status 126 means
      // the limit failed, 127 below that execve did.
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // With the parent's write end closed, a read reports the end once every process holding the
  // child's output streams has closed them.
  out_fd_ = out_pipe[0];
  // A few bytes fit the pipe's buffer, so this never waits for the child.
  signal(SIGPIPE, SIG_IGN);
  const bool written = ::write(in_pipe[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  ::close(in_pipe[1]);
  if (!written) throw std::runtime_error("cannot write the child's input");
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) kill_and_reap();
  if (out_fd_ >= 0) ::close(out_fd_);
}

bool ChildProcess::read_some(int timeout_ms) {
  if (out_fd_ < 0) return false;
  pollfd ready{out_fd_, POLLIN, 0};
  // A timeout or failed poll also returns true: the result says the output may go on, not that
  // bytes arrived.
  if (::poll(&ready, 1, timeout_ms) <= 0) return true;
  char buffer[65536];
  const ssize_t got = ::read(out_fd_, buffer, sizeof buffer);
  if (got > 0) {
    output_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }
  if (got < 0 && errno == EINTR) return true;
  ::close(out_fd_);
  out_fd_ = -1;
  return false;
}

// Counts incrementally, resuming after the last whole match, so a marker split between two reads
// is still found and none is counted twice. The marker must not be empty: it would match forever
// without advancing.
std::size_t ChildProcess::count_of(const std::string& marker) {
  if (marker != counted_marker_) {
    counted_marker_ = marker;
    counted_up_to_ = 0;
    counted_ = 0;
  }
  for (;;) {
    const auto at = output_.find(marker, counted_up_to_);
    if (at == std::string::npos) break;
    ++counted_;
    counted_up_to_ = at + marker.size();
  }
  return counted_;
}

void ChildProcess::read_output_until(Clock::time_point deadline, const std::string& marker, std::size_t count) {
  for (;;) {
    if (!marker.empty() && count_of(marker) >= count) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    // Short polls when aiming at a marker, so the kill follows its line closely.
    const int timeout_ms = marker.empty() ? static_cast<int>(std::min<long long>(left, 10)) : 1;
    if (!read_some(timeout_ms)) return;  // the output has ended: the child is exiting
  }
}

ChildEnding ChildProcess::kill_and_reap() {
  if (pid_ <= 0) throw std::logic_error("no child to kill");
  ::kill(pid_, SIGKILL);
  int wait_status = 0;
  while (waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
  }
  // Forgetting the pid keeps the destructor from signalling a number the system may have reused.
  pid_ = -1;
  // Drains what the child wrote before it died; the loop ends only at the end of the output.
  while (read_some(0)) {
  }
  ChildEnding ending;
  ending.status = status_of(wait_status);
  ending.killed = WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL;
  return ending;
}

ChildEnding ChildProcess::finish(std::chrono::milliseconds limit) {
  if (pid_ <= 0) throw std::logic_error("no child to wait for");
  const auto deadline = Clock::now() + limit;
  while (out_fd_ >= 0 && Clock::now() < deadline) read_some(50);
  // Both loops share one deadline, since a child can close its output and still be running.
  while (Clock::now() < deadline) {
    int wait_status = 0;
    if (waitpid(pid_, &wait_status, WNOHANG) == pid_) {
      pid_ = -1;
      ChildEnding ending;
      ending.status = status_of(wait_status);
      return ending;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ChildEnding ending = kill_and_reap();
  ending.killed = false;
  ending.timed_out = true;
  return ending;
}

bool wait_until_port_idle(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Either table may list the server's sockets, so both must be clear in the same pass.
    if (!port_has_open_connections("/proc/net/tcp", port) && !port_has_open_connections("/proc/net/tcp6", port)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace lodestow::testing
