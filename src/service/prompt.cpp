#include "service/prompt.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "service/console_messages.h"
#include "service/interrupt.h"
#include "service/run_exit.h"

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

[[noreturn]] void aborted() {
  print_prompt("\n");
  throw RunExit(exit_status::interrupted, "Aborted.");
}

// Reads one line byte by byte, so that nothing after it is taken from
// standard input (a later question reads the next line).
std::string read_line() {
  std::string line;
  for (;;) {
    if (interrupt_requested()) aborted();
    char c = 0;
    ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (!line.empty()) return line;  // a last line without a line end
      aborted();
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::string ask(std::string_view question, Echo echo) {
  for (;;) {
    std::string answer;
    if (echo == Echo::hidden) {
      // Echo goes off before the prompt is shown: an answer typed as soon as
      // the prompt appears must neither be echoed nor lost.
      EchoOff quiet;
      print_prompt(std::string(question) + ": ");
      answer = read_line();
    } else {
      print_prompt(std::string(question) + ": ");
      answer = read_line();
    }
    if (!answer.empty()) return answer;
  }
}

}  // namespace lodestow
