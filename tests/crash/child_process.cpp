#include "crash/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lodestow::testing {
namespace {

ChildEnding ending_of(int wait_status) {
  ChildEnding ending;
  if (WIFEXITED(wait_status)) {
    ending.status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    ending.status = 128 + WTERMSIG(wait_status);
  }
  return ending;
}

// Server-side connections of the port in /proc/net/tcp* that the server
// has not closed yet: 01 established, 03 handshake under way, 08 the peer
// closed and the server still holds the socket (its handler may be running).
bool port_has_open_connections(const std::string& table, int port) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    if (state == "01" || state == "03" || state == "08") return true;
  }
  return false;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::string& input,
                           const std::string& output_path) {
  int in_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int out_fd = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out_fd < 0) throw std::runtime_error("cannot open " + output_path);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_fd, STDOUT_FILENO);
    dup2(out_fd, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_fd);
  // A few bytes fit the pipe's buffer, so this never waits for the child.
  signal(SIGPIPE, SIG_IGN);
  if (::write(in_pipe[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    ::close(in_pipe[1]);
    throw std::runtime_error("cannot write the child's input");
  }
  ::close(in_pipe[1]);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) kill_and_reap();
}

ChildEnding ChildProcess::kill_and_reap() {
  if (pid_ <= 0) throw std::logic_error("no child to kill");
  ::kill(pid_, SIGKILL);
  int wait_status = 0;
  while (waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  ChildEnding ending = ending_of(wait_status);
  ending.killed = WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL;
  return ending;
}

ChildEnding ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) throw std::logic_error("no child to wait for");
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int wait_status = 0;
    if (waitpid(pid_, &wait_status, WNOHANG) == pid_) {
      pid_ = -1;
      return ending_of(wait_status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ChildEnding ending = kill_and_reap();
  ending.timed_out = true;
  return ending;
}

bool wait_until_port_idle(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!port_has_open_connections("/proc/net/tcp", port) && !port_has_open_connections("/proc/net/tcp6", port)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace lodestow::testing
