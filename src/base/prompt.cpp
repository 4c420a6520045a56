#include "base/prompt.h"

#include <fmt/core.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/console_messages.h"
#include "base/interrupt.h"
#include "base/run_exit.h"

namespace lodestow {
namespace {

// Turns terminal echo off for its lifetime (hidden input), and back on even
// when the prompt is left by an interrupt.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    // TCSANOW, not TCSAFLUSH: flushing would throw away what was typed ahead.
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

// Ctrl-C says only "Aborted.".
[[noreturn]] void aborted() {
  print_prompt("\n");
  throw RunExit(exit_status::interrupted, "Aborted.");
}

// Nobody is there to answer: the run was started without a way to give the
// answer, a mistake of its command line, not an interruption.
[[noreturn]] void nobody_to_answer(std::string_view question, std::string_view to_give_instead) {
  print_prompt("\n");
  std::string message = fmt::format("Usage error: standard input ended at the question \"{}\"", question);
  message += to_give_instead.empty() ? std::string("; nobody is there to answer it.")
                                     : fmt::format("; {}", to_give_instead);
  throw RunExit(exit_status::usage, message);
}

// Reads one line byte by byte, so that nothing after it is taken from
// standard input (a later question reads the next line).
std::string read_line(std::string_view question, std::string_view to_give_instead) {
  std::string line;
  for (;;) {
    if (interrupt_requested()) aborted();
    char c = 0;
    ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (!line.empty()) return line;  // a last line without a line end
      if (interrupt_requested()) aborted();
      nobody_to_answer(question, to_give_instead);
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::string ask(std::string_view question, Echo echo, std::string_view to_give_instead) {
  for (;;) {
    // Echo goes off before the question shows: switching it drops what was
    // typed before, and what is typed after seeing the question must count.
    std::optional<EchoOff> quiet;
    if (echo == Echo::hidden) quiet.emplace();
    print_prompt(std::string(question) + ": ");
    std::string answer = read_line(question, to_give_instead);
    if (!answer.empty()) return answer;
  }
}

}  // namespace lodestow
