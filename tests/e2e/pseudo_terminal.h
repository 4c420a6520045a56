#pragma once
// Runs lodestow on a pseudo-terminal, as a person at a terminal would:
// standard input, output and error are the terminal, unless standard output
// is sent to a file.
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <vector>

namespace lodestow::testing {

class PseudoTerminal {
 public:
  // environment: NAME=VALUE entries set on top of ours; stdout_path: when
  // not empty, standard output goes to this file instead; columns: the
  // terminal's width, when not 0.
  PseudoTerminal(const std::vector<std::string>& args, const std::vector<std::string>& environment = {},
                 const std::string& stdout_path = {}, unsigned short columns = 0) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    winsize size{24, columns, 0, 0};
    pid_ = forkpty(&master_, nullptr, nullptr, columns != 0 ? &size : nullptr);
    if (pid_ == 0) {
      for (const auto& entry : environment) putenv(const_cast<char*>(entry.c_str()));
      if (!stdout_path.empty()) {
        int fd = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        close(fd);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~PseudoTerminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool started() const { return pid_ > 0; }

  // Reads what the terminal shows until it holds wanted (or it ends, or
  // the generous deadline passes); true when wanted was seen.
  bool read_until(const std::string& wanted, int seconds = 60) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (screen_.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(master_, &set);
      timeval wait{0, 100000};
      if (select(master_ + 1, &set, nullptr, nullptr, &wait) > 0) {
        char buffer[4096];
        ssize_t got = read(master_, buffer, sizeof buffer);
        if (got <= 0) break;
        screen_.append(buffer, static_cast<std::size_t>(got));
      }
    }
    return screen_.find(wanted) != std::string::npos;
  }

  // Resizes the terminal, as a person dragging the window would; the
  // program gets SIGWINCH.
  void resize(unsigned short columns) {
    winsize size{24, columns, 0, 0};
    ioctl(master_, TIOCSWINSZ, &size);
  }

  void type(const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
      ssize_t w = write(master_, text.data() + written, text.size() - written);
      if (w <= 0) return;
      written += static_cast<std::size_t>(w);
    }
  }

  // Reads to the end of the output, then the exit status (-1 when killed).
  int finish() {
    read_until(std::string(1, '\0'));  // never shown: reads until the terminal closes
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& screen() const { return screen_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string screen_;
};

}  // namespace lodestow::testing
