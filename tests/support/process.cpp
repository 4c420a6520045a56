/*
 * Starts child programs for the tests and collects how they end. run_process prepares the argument
 * and environment arrays, forks, lets the child wire its descriptors and limits before exec, then
 * serves the pipes from one poll loop until both outputs end, and reaps the child.
 * BackgroundProcess sends output to a file instead and leaves the program running until stop, wait
 * or the destructor. Both reduce a wait status to one number through status_of, and pid_ returns
 * to -1 once the child is reaped, so a later stop signals nobody.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace lodestow::testing {
namespace {

// The pointers lead into the strings of args, which must stay alive and unchanged until exec; the
// closing null is the end mark exec needs.
std::vector<char*> argv_of(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The environment of the child, built before fork: the child of a threaded
// test may not allocate.
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  for (const auto& change : changes) {
    // Without '=', find gives npos and the whole change is the name. Comparing with "=" appended
    // keeps "HOME" from also removing "HOMEPAGE=x".
    const std::string name = change.substr(0, change.find('='));
    std::erase_if(entries, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
    if (change.find('=') != std::string::npos) entries.push_back(change);
  }
  return entries;
}

// The program starts as from an interactive shell, whatever the test runner
// ignores: an ignored signal stays ignored across exec, and the program
// keeps it so.
void default_signal_dispositions() {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) signal(signal_number, SIG_DFL);
}

// A program that exits with 3 gives 3; one ended by SIGKILL (9) gives 137.
int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace

ProcessResult run_process(const ProcessRequest& request) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  auto argv = argv_of(request.args);
  const auto environment = environment_with(request.environment);
  auto envp = argv_of(environment);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A process group of its own lets the timeout kill the program's descendants too.
    setpgid(0, 0);
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(request.merge_output ? out_pipe[1] : err_pipe[1], STDERR_FILENO);
    // The originals must go after dup2: a leftover write end of in_pipe would keep the program
    // from ever seeing the end of its input.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    if (request.file_size_limit >= 0) {
      rlimit limit{static_cast<rlim_t>(request.file_size_limit), static_cast<rlim_t>(request.file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (request.memory_limit >= 0) {
      rlimit limit{static_cast<rlim_t>(request.memory_limit), static_cast<rlim_t>(request.memory_limit)};
      setrlimit(RLIMIT_AS, &limit);
    }
    // _exit skips the exit handlers and stdio buffers copied from the test process; 126 marks a
    // failed chdir, 127 a failed exec.
    if (!request.cwd.empty() && chdir(request.cwd.c_str()) != 0) _exit(126);
    default_signal_dispositions();
    for (int fd : request.closed_descriptors) close(fd);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held the write ends itself, reading the outputs would never reach their end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Writing to a program that closed its input then fails with an error instead of ending the test
  // process.
  signal(SIGPIPE, SIG_IGN);

  ProcessResult result;
  std::string pending_input = request.input;
  std::size_t next_step = 0;
  std::size_t searched_out = 0, searched_err = 0;  // where the next step's text is looked for
  int in_fd = in_pipe[1];
  // A blocking write of large input could deadlock with a program that is itself blocked on a full
  // output pipe.
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  auto run_due_steps = [&] {
    while (next_step < request.steps.size()) {
      const ProcessStep& step = request.steps[next_step];
      // Each stream has its own search position, moved past a match, so two steps waiting for the
      // same prompt need it printed twice. An empty `after` matches at once.
      auto in_out = result.out.find(step.after, searched_out);
      auto in_err = result.err.find(step.after, searched_err);
      if (in_out == std::string::npos && in_err == std::string::npos) return;
      if (in_out != std::string::npos) searched_out = in_out + step.after.size();
      if (in_err != std::string::npos) searched_err = in_err + step.after.size();
      if (step.action) step.action();
      pending_input += step.input;
      ++next_step;
    }
  };
  auto close_input_when_done = [&] {
    if (in_fd >= 0 && pending_input.empty() && next_step == request.steps.size()) {
      close(in_fd);
      in_fd = -1;
    }
  };
  close_input_when_done();
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(request.timeout_seconds);
  while (out_fd >= 0 || err_fd >= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    // Polled only with input pending: an idle pipe is writable, and poll would return immediately
    // each time round.
    if (in_fd >= 0 && !pending_input.empty()) fds[n++] = {in_fd, POLLOUT, 0};
    // The 200 ms limit brings a silent program back to the deadline check.
    poll(fds, static_cast<nfds_t>(n), 200);
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, pending_input.data(), pending_input.size());
        if (w > 0) pending_input.erase(0, static_cast<std::size_t>(w));
        // Dropping the input and the remaining steps lets close_input_when_done close the pipe.
        if (w < 0 && errno != EAGAIN && errno != EINTR) {  // the program closed its standard input
          pending_input.clear();
          next_step = request.steps.size();
        }
        close_input_when_done();
        continue;
      }
      char buffer[65536];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
      if (got > 0) {
        sink.append(buffer, static_cast<std::size_t>(got));
      } else {
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
    run_due_steps();
    close_input_when_done();
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  result.status = status_of(wait_status);
  return result;
}

// A failed exec is not thrown here; the child ends with 127. args[0] must be a path, as execv does
// not search PATH. Output is appended, so a restart keeps the earlier text.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& args, const std::string& output_path) {
  auto argv = argv_of(args);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int fd = open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    default_signal_dispositions();
    execv(argv[0], argv.data());
    _exit(127);
  }
}

void BackgroundProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // 50 checks 20 ms apart give the program about a second to end on SIGTERM before SIGKILL.
  for (int i = 0; i < 50; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    usleep(20000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int BackgroundProcess::wait() {
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return status_of(status);
}

BackgroundProcess::~BackgroundProcess() { stop(); }

}  // namespace lodestow::testing
